package com.norvia.rig;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * Another vendor's HID device beside the UPS: the kernel's own HID gadget function with a
 * vendor-defined collection, which the guest's job makes in configfs and binds to the first dummy
 * controller before the UPS (system properties rig.otherGadget, its configfs folder, and
 * rig.otherUdc, its controller). Its answers do not matter; only that the kernel gives it a hiddev
 * node.
 */
final class OtherHidDevice extends BusDevice {
    static final int VENDOR_ID = 0x1209;

    private final Path udcFile = Path.of(System.getProperty("rig.otherGadget",
            "/sys/kernel/config/usb_gadget/other")).resolve("UDC");
    private final String udc = System.getProperty("rig.otherUdc", "dummy_udc.0");

    OtherHidDevice() {
        super(VENDOR_ID);
    }

    /** Whether the guest's job made the device (it does with --other-first only). */
    boolean exists() {
        return Files.exists(udcFile);
    }

    /** Takes the device off the bus: an empty line to the gadget's UDC. */
    void unplug() throws IOException {
        Files.writeString(udcFile, "\n");
    }

    /** Binds the device to its controller again. */
    void replug() throws IOException {
        Files.writeString(udcFile, udc + "\n");
    }
}
