package com.norvia.components.PolybeamSlave.protocols.usb;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

/**
 * Reference host of the native discovery: {@link #enumPowerDevicesNative()} calls
 * {@link #addPowerDevice(String, String)} once per UPS found, on the calling thread,
 * before it returns the number of devices reported.
 */
public class NorviaUsb {
    static {
        System.loadLibrary("NorviaUsb");
    }

    /** One device reported by the library: the device-path text (ending in a newline) and the serial. */
    public static final class Device {
        public final String pathText;
        public final String serial;

        Device(String pathText, String serial) {
            this.pathText = pathText;
            this.serial = serial;
        }
    }

    private final List<Device> devices = new ArrayList<>();

    public native int enumPowerDevicesNative();

    public native int installNativeDIFX(String aFullInfFileName);

    public native int installNative(String aFullInfFileName);

    public native int uninstallNative(String aFullInfFileName);

    /** Called by the library during {@link #enumPowerDevicesNative()}. */
    public void addPowerDevice(String aDevicePathInfo, String aSerialNumber) {
        devices.add(new Device(aDevicePathInfo, aSerialNumber));
    }

    /** Clears what earlier discoveries reported, runs one, and returns what this one reported. */
    public List<Device> discover() {
        devices.clear();
        enumPowerDevicesNative();
        return devices();
    }

    /** Everything reported through {@link #addPowerDevice(String, String)} so far. */
    public List<Device> devices() {
        return Collections.unmodifiableList(new ArrayList<>(devices));
    }
}
