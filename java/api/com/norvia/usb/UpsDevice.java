package com.norvia.usb;

import java.nio.file.Path;
import java.util.Objects;

/**
 * A UPS as discovery found it ({@link Ups#list()}) or as an {@link Ups} opened it: its node, what discovery
 * reported and its USB IDs.
 *
 * @param node the hiddev node it was found at, for example {@code /dev/usb/hiddev1}; never null. After an
 *             unplug and a replug the same UPS can be at another node
 * @param pathText the device-path text as the library reported it, {@code HID\Vid_0b2c&Pid_0001\SERIAL}
 *                 followed by a newline; never null
 * @param serial the serial text, or {@code "Unknown"} when the device gave none; never null
 * @param vendorId the USB vendor ID, 0 to 0xFFFF (0x0B2C)
 * @param productId the USB product ID, 0 to 0xFFFF
 */
public record UpsDevice(Path node, String pathText, String serial, int vendorId, int productId) {
    /** The serial text of a UPS that gave none. */
    public static final String UNKNOWN_SERIAL = "Unknown";

    /**
     * Makes a record; neither the node nor a text may be null.
     *
     * @param node the hiddev node
     * @param pathText the device-path text as reported
     * @param serial the serial text
     * @param vendorId the USB vendor ID
     * @param productId the USB product ID
     */
    public UpsDevice {
        Objects.requireNonNull(node, "node");
        Objects.requireNonNull(pathText, "pathText");
        Objects.requireNonNull(serial, "serial");
    }

    /**
     * Whether the UPS gave a serial of its own: false for {@link #UNKNOWN_SERIAL}.
     *
     * @return true when the serial names this UPS
     */
    public boolean hasSerial() {
        return !serial.equals(UNKNOWN_SERIAL);
    }

    /**
     * The device-path text without its trailing newline.
     *
     * @return for example {@code HID\Vid_0b2c&Pid_0001\SN0001}
     */
    public String path() {
        return pathText.endsWith("\n") ? pathText.substring(0, pathText.length() - 1) : pathText;
    }

    /**
     * One line for people.
     *
     * @return for example {@code Norvia UPS SN0001 (HID\Vid_0b2c&Pid_0001\SN0001)}
     */
    @Override
    public String toString() {
        return "Norvia UPS " + serial + " (" + path() + ")";
    }
}
