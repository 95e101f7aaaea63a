package com.norvia.test.processes;

import com.norvia.components.PolybeamSlave.protocols.usb.NorviaUsb;
import com.norvia.components.PolybeamSlave.protocols.usb.UsbUps;
import com.norvia.test.emulator.UpsEmulator;

import java.nio.ByteBuffer;
import java.util.Arrays;
import java.util.List;

/**
 * Child JVM of {@link ChildJvmTest}: a host that ends with System.exit(0), its devices left open unless
 * told otherwise. It checks that an open before any discovery fails, puts an echoing UPS on the emulated
 * hiddev0, opens it and exchanges one row, then, as its options say:
 * <ul>
 * <li>{@code --quick-open-close}: before the exchange, opens and at once closes the first object three
 * times (each close may come before the listening task has begun to run);
 * <li>{@code --second-object}: opens a second device object (a second listening task);
 * <li>{@code --continuation}: sends a message answered by 40 records only, so that the listening pass
 * waits for the rest of the row at exit;
 * <li>{@code --close-all}: closes every device object before exit.
 * </ul>
 * Prints "exiting at MILLIS" (System.currentTimeMillis) just before System.exit(0). Any failed step
 * prints "FAILED: ..." and exits with 3.
 */
public final class ExitingHost {
    private static final long PATIENCE_MS = 5000;

    private ExitingHost() {
    }

    private static void check(boolean condition, String step) {
        if (!condition) {
            System.out.println("FAILED: " + step);
            System.exit(3);
        }
    }

    public static void main(String[] args) {
        List<String> options = Arrays.asList(args);
        UsbUps ups = new UsbUps();
        long first = ups.create("first", "key");
        boolean openedBeforeDiscovery = ups.openPowerDevice(first);
        System.out.println("open before discovery: " + openedBeforeDiscovery);
        check(!openedBeforeDiscovery, "an open before any discovery must fail");

        // Never closed: the emulator goes with the process.
        UpsEmulator emulator = new UpsEmulator().addEchoingUps();
        check(new NorviaUsb().enumPowerDevicesNative() == 1, "discovery of the emulated UPS");
        if (options.contains("--quick-open-close")) {
            for (int i = 0; i < 3; ++i) {
                check(ups.openPowerDevice(first), "quick open " + i);
                check(ups.closePowerDevice(first), "quick close " + i);
            }
            System.out.println("opened and closed three times");
        }
        check(ups.openPowerDevice(first), "open of the first object");
        byte[] message = {0x11, 0x22};
        check(ups.writeMultiByteMessage(first, message), "write");
        ByteBuffer row = ups.readPolybeamRow(first);
        check(row != null, "a row within 400 ms");
        byte[] bytes = new byte[64];
        row.get(0, bytes);
        check(Arrays.equals(UpsEmulator.echoRow(message), bytes), "the echo row");
        System.out.println("exchanged one row");

        long second = 0;
        if (options.contains("--second-object")) {
            second = ups.create("second", "key");
            check(ups.openPowerDevice(second), "open of the second object");
            System.out.println("second object open");
        }
        if (options.contains("--continuation")) {
            emulator.scriptAnswer(UpsEmulator.HIDDEV0, 0, new byte[40]);
            int reads = emulator.readCount(UpsEmulator.HIDDEV0);
            check(ups.writeSingleByteCommand(first, (byte) 0x33), "write of the command");
            check(emulator.waitForReads(UpsEmulator.HIDDEV0, reads + 1, PATIENCE_MS), "the first part read");
            check(emulator.waitForPollers(UpsEmulator.HIDDEV0, 1, PATIENCE_MS), "the pass waiting for the rest of the row");
            System.out.println("listening pass waiting for a continuation");
        }
        if (options.contains("--close-all")) {
            check(ups.closePowerDevice(first), "close of the first object");
            if (second != 0)
                check(ups.closePowerDevice(second), "close of the second object");
            System.out.println("every device closed");
        }

        System.out.println("exiting at " + System.currentTimeMillis());
        System.out.flush();
        System.exit(0);
    }
}
