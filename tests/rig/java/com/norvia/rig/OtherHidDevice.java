package com.norvia.rig;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Optional;

/**
 * Another vendor's HID device beside the UPS: the kernel's own HID gadget function with a
 * vendor-defined collection, which the guest's job makes in configfs and binds to the first dummy
 * controller before the UPS (system properties rig.otherGadget, its configfs folder, and
 * rig.otherUdc, its controller). Its answers do not matter; only that the kernel gives it a hiddev
 * node.
 */
final class OtherHidDevice {
    static final int VENDOR_ID = 0x1209;

    private final Path udcFile = Path.of(System.getProperty("rig.otherGadget",
            "/sys/kernel/config/usb_gadget/other")).resolve("UDC");
    private final String udc = System.getProperty("rig.otherUdc", "dummy_udc.0");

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

    /** Its hiddev node, if the kernel has one. */
    Optional<Path> node() throws IOException {
        return UsbNodes.nodeOf(VENDOR_ID);
    }

    /** Whether the device is on the bus. */
    boolean present() throws IOException {
        return UsbNodes.devicePresent(VENDOR_ID);
    }

    /** Waits until its hiddev node is there; false after limitMs. */
    boolean awaitPlugged(long limitMs) throws Exception {
        return UsbNodes.awaitNode(VENDOR_ID, limitMs);
    }

    /** Waits until the kernel has let go of the device; false after limitMs. */
    boolean awaitUnplugged(long limitMs) throws Exception {
        return UsbNodes.awaitGone(VENDOR_ID, limitMs);
    }
}
