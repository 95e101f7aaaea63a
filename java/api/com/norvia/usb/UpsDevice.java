package com.norvia.usb;

/**
 * The UPS that an {@link Ups} opened: what discovery reported and the USB IDs read when it was opened.
 *
 * @param pathText the device-path text as the library reported it, {@code HID\Vid_0b2c&Pid_0001\SERIAL}
 *                 followed by a newline; never null
 * @param serial the serial text, or {@code "Unknown"} when the device gave none; never null
 * @param vendorId the USB vendor ID read at open, 0 to 0xFFFF (0x0B2C)
 * @param productId the USB product ID read at open, 0 to 0xFFFF
 */
public record UpsDevice(String pathText, String serial, int vendorId, int productId) {
    /**
     * Makes a record; neither text may be null.
     *
     * @param pathText the device-path text as reported
     * @param serial the serial text
     * @param vendorId the USB vendor ID
     * @param productId the USB product ID
     */
    public UpsDevice {
        java.util.Objects.requireNonNull(pathText, "pathText");
        java.util.Objects.requireNonNull(serial, "serial");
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
