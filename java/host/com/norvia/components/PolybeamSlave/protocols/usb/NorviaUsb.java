package com.norvia.components.PolybeamSlave.protocols.usb;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

/**
 * Discovery of Norvia UPS devices through libNorviaUsb.so: the reference host of the library's discovery
 * natives.
 *
 * <p>Loading this class loads the library ({@code System.loadLibrary("NorviaUsb")}); on Debian the JVM finds
 * it in {@code /usr/lib/<multiarch>/jni} without {@code -Djava.library.path}. When it cannot be found or
 * loaded, the first use of the class throws {@link UnsatisfiedLinkError}.
 *
 * <p>The library probes every hiddev node of {@code /dev/usb} ({@code hiddev0}, {@code hiddev1}, ...), in number
 * order, and takes each whose USB vendor ID is 0x0B2C (a node whose device sysfs shows with another vendor is
 * not opened): the UPS is at {@code hiddev1} or later when another USB device with a node came first.
 * Discovery also refills the library-wide list of discovered nodes, in that order, from which
 * {@link UsbUps#openPowerDevice(long)} opens the first one.
 *
 * <p>Threading: an instance collects what its discoveries report and is not safe for use by several threads
 * at once. Run one discovery at a time in the process, and not while another thread opens a device: both
 * use the library-wide list of discovered nodes.
 */
public class NorviaUsb {
    static {
        System.loadLibrary("NorviaUsb");
    }

    /** One device reported by the library: its device-path text and its serial. */
    public static final class Device {
        /**
         * The device-path text, {@code HID\Vid_0b2c&Pid_0001\SERIAL} followed by a newline, as the library
         * reported it. Never null.
         */
        public final String pathText;
        /** The device's serial text, or {@code "Unknown"} when the device gave none. Never null. */
        public final String serial;

        Device(String pathText, String serial) {
            this.pathText = pathText;
            this.serial = serial;
        }
    }

    private final List<Device> devices = new ArrayList<>();

    /** Makes a host with no device reported yet. Loads the library when the class is first used. */
    public NorviaUsb() {
    }

    /**
     * Runs one discovery: probes every {@code /dev/usb/hiddevN} and calls {@link #addPowerDevice(String, String)}
     * once for each UPS found (at most five), in the order of its node's number, on the calling thread, before
     * it returns. Blocks while it opens each node that may hold a UPS and asks it for its IDs and serial (a few milliseconds on a present device), never longer than the kernel
     * takes to answer those calls.
     *
     * @return the number of devices reported through {@link #addPowerDevice(String, String)}: 0 when no UPS is
     *         attached, no node is there or none can be opened by this user, or every vendor is another than
     *         0x0B2C
     */
    public native int enumPowerDevicesNative();

    /**
     * Not provided on Linux (driver installation is a Windows concept): a stub that does nothing.
     *
     * @param aFullInfFileName ignored
     * @return always 0
     */
    public native int installNativeDIFX(String aFullInfFileName);

    /**
     * Not provided on Linux: a stub that does nothing.
     *
     * @param aFullInfFileName ignored
     * @return always 0
     */
    public native int installNative(String aFullInfFileName);

    /**
     * Not provided on Linux: a stub that does nothing.
     *
     * @param aFullInfFileName ignored
     * @return always 0
     */
    public native int uninstallNative(String aFullInfFileName);

    /**
     * Called by the library during {@link #enumPowerDevicesNative()}, on the thread that runs it, once per
     * device found. This implementation appends the device to those that {@link #devices()} returns.
     *
     * @param aDevicePathInfo the device-path text, ending in a newline
     * @param aSerialNumber the device's serial text
     */
    public void addPowerDevice(String aDevicePathInfo, String aSerialNumber) {
        devices.add(new Device(aDevicePathInfo, aSerialNumber));
    }

    /**
     * Forgets what earlier discoveries reported, runs one ({@link #enumPowerDevicesNative()}) and returns what
     * it reported. Blocks as that native does.
     *
     * @return the devices found, in the order reported; empty when none was found. A copy that later
     *         discoveries do not change.
     */
    public List<Device> discover() {
        devices.clear();
        enumPowerDevicesNative();
        return devices();
    }

    /**
     * Everything reported through {@link #addPowerDevice(String, String)} since this host was made or last
     * ran {@link #discover()}.
     *
     * @return an unmodifiable copy, empty when nothing was reported
     */
    public List<Device> devices() {
        return Collections.unmodifiableList(new ArrayList<>(devices));
    }
}
