package com.norvia.test.processes;

import com.norvia.components.PolybeamSlave.protocols.usb.NorviaUsb;
import com.norvia.test.emulator.UpsEmulator;

/**
 * Child JVM of {@link ChildJvmTest}, started with a NorviaUsb class that lacks addPowerDevice ahead of
 * the reference host on its class path. Runs one discovery of an emulated UPS and prints what became of
 * it: "NoSuchMethodError: MESSAGE" when the lookup's exception was pending as the native returned, or
 * "returned N" when the native returned normally. Exits with 0 unless the set-up itself failed.
 */
public final class HostWithoutCallback {
    private HostWithoutCallback() {
    }

    public static void main(String[] args) throws Exception {
        boolean hasCallback = true;
        try {
            NorviaUsb.class.getMethod("addPowerDevice", String.class, String.class);
        } catch (NoSuchMethodException expected) {
            hasCallback = false;
        }
        System.out.println("host class has addPowerDevice: " + hasCallback);

        try (UpsEmulator emulator = new UpsEmulator().addEchoingUps()) {
            try {
                System.out.println("returned " + new NorviaUsb().enumPowerDevicesNative());
            } catch (NoSuchMethodError pending) {
                System.out.println("NoSuchMethodError: " + pending.getMessage());
            }
        }
        System.exit(0);
    }
}
