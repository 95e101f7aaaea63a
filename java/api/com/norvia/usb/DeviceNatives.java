package com.norvia.usb;

/**
 * The library's natives that only this API uses, on the handles of the host class {@code UsbUps}. Called only
 * once {@link Library#host()} has loaded the library.
 */
final class DeviceNatives {
    private DeviceNatives() {
    }

    /**
     * The USB address of the device that the object's last open reached, from the kernel's answer at that
     * open: bus {@code << 32 |} device number {@code << 16 |} interface number; -1 before its first open.
     */
    static native long usbAddress(long handle);

    /**
     * Whether the object's open session has found its device gone: the kernel failed a read as unplugged
     * (EIO, ENODEV) or refused a write with ENODEV, the answer of a descriptor whose device was unplugged.
     * False while the object is closed, and again after its next open.
     */
    static native boolean deviceGone(long handle);
}
