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

    /**
     * The nodes at which the library's last discovery found a UPS, in its order ({@code /dev/usb/hiddev1},
     * ...): the first is the one that an open takes. Empty when it found none. Call it under the API's
     * discovery lock, right after the discovery, so that no other discovery comes between.
     */
    static native String[] discoveredNodes();

    /** How many strings {@link #discover()} gives for each UPS. */
    static final int DISCOVERY_FIELDS = 6;

    /**
     * Runs one discovery (the probe, log lines and new path list of the host's discovery), without the host
     * classes' limit of five records: every UPS found, in the order of its node's number, as
     * {@value #DISCOVERY_FIELDS} strings each: the node's path, the record's path text, its serial, the
     * vendor and product IDs and the USB address that {@link #usbAddress} packs (all three in decimal; the
     * address -1 when unknown). Null when the virtual machine could not make the array.
     */
    static native String[] discover();

    /**
     * Opens the object on the node at that path, as the host's {@code openPowerDevice} opens the first
     * discovered one (with its checks, waits and log lines). True when open on return.
     */
    static native boolean openAt(long handle, String node);

    /**
     * The API's own form of the host's {@code writeMultiByteMessage}: sends a message of 1 to 63 bytes from
     * this call's own copy (no staging buffer of the library is shared with other calls).
     */
    static native boolean writeMultiByteMessage(long handle, byte[] message);

    /**
     * The API's own form of the host's {@code readPolybeamRow}: waits at most 400 ms for the object's row and
     * copies the object's own latest row (64 bytes: the read
     * report ID, then the data) into {@code row}, never the library's shared row store: a row of an object on
     * another node never reaches this one. False when no row came in time, or for an array under 64 bytes.
     */
    static native boolean readPolybeamRow(long handle, byte[] row);
}
