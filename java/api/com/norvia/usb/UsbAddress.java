package com.norvia.usb;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;

/**
 * Where a USB device sits: its bus, its device number on that bus and the number of its HID interface. The
 * kernel gives a device a new device number each time it is plugged in, so two looks see the same device
 * only when all three agree, whatever became of the node's file meanwhile.
 */
record UsbAddress(int bus, int device, int iface) {
    /** The address the library read at an open (its packed form); null when it has none. */
    static UsbAddress ofPacked(long packed) {
        if (packed < 0)
            return null;
        return new UsbAddress((int) (packed >>> 32), (int) ((packed >>> 16) & 0xFFFF), (int) (packed & 0xFFFF));
    }

    /**
     * The address of the device behind a hiddev node now, as sysfs shows it ({@code busnum} and
     * {@code devnum} of its USB device, {@code bInterfaceNumber} of its interface); null when sysfs does not
     * say (no such node, no USB device behind it).
     */
    static UsbAddress ofNode(String name) {
        Path iface = Paths.get("/sys/class/usbmisc", name, "device");
        try {
            int bus = Integer.parseInt(Files.readString(iface.resolve("../busnum")).trim());
            int device = Integer.parseInt(Files.readString(iface.resolve("../devnum")).trim());
            int number = Integer.parseInt(Files.readString(iface.resolve("bInterfaceNumber")).trim(), 16);
            return new UsbAddress(bus, device, number);
        } catch (IOException | NumberFormatException | SecurityException unknown) {
            return null;
        }
    }
}
