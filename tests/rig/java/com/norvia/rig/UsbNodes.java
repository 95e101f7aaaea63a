package com.norvia.rig;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.util.Optional;
import java.util.stream.Stream;

/**
 * The rig's USB devices and their hiddev nodes as the guest's kernel shows them in sysfs: which
 * node belongs to which vendor's device, whatever number the kernel gave it.
 */
final class UsbNodes {
    private static final Path HIDDEV_CLASS = Path.of("/sys/class/usbmisc");
    private static final Path USB_DEVICES = Path.of("/sys/bus/usb/devices");

    private UsbNodes() {
    }

    /**
     * The hiddev node (/dev/usb/hiddevN) of the USB device of vendor {@code vendorId}, if the kernel has one.
     * The kernel removes the class folder with its last node, also while it is being listed.
     */
    static Optional<Path> nodeOf(int vendorId) throws IOException {
        try (Stream<Path> nodes = Files.list(HIDDEV_CLASS)) {
            // The class device's "device" is the HID interface; its parent, the USB device.
            return nodes.filter(node -> node.getFileName().toString().startsWith("hiddev"))
                    .filter(node -> vendorOf(node.resolve("device/../idVendor")).equals(hex(vendorId)))
                    .map(node -> Path.of("/dev/usb", node.getFileName().toString()))
                    .findFirst();
        } catch (NoSuchFileException noNodeLeft) {
            return Optional.empty();
        } catch (UncheckedIOException listing) {
            if (Files.exists(HIDDEV_CLASS)) {
                throw listing;
            }
            return Optional.empty();
        }
    }

    /** Whether a USB device of vendor {@code vendorId} is on a bus. */
    static boolean devicePresent(int vendorId) throws IOException {
        try (Stream<Path> devices = Files.list(USB_DEVICES)) {
            return devices.anyMatch(device -> vendorOf(device.resolve("idVendor")).equals(hex(vendorId)));
        }
    }

    /** Waits until the device of vendor {@code vendorId} has a hiddev node in /dev; false after limitMs. */
    static boolean awaitNode(int vendorId, long limitMs) throws Exception {
        return Await.until(() -> nodeOf(vendorId).filter(Files::exists).isPresent(), limitMs);
    }

    /**
     * Waits until the kernel has let go of the device of vendor {@code vendorId}; false after limitMs.
     * The node goes before the hiddev driver marks the device gone, and the USB device's entry in sysfs
     * goes after it.
     */
    static boolean awaitGone(int vendorId, long limitMs) throws Exception {
        Optional<Path> node = nodeOf(vendorId);
        return Await.until(() -> node.filter(Files::exists).isEmpty() && !devicePresent(vendorId), limitMs);
    }

    private static String hex(int vendorId) {
        return String.format("%04x", vendorId);
    }

    private static String vendorOf(Path idVendor) {
        try {
            return Files.readString(idVendor).trim();
        } catch (IOException gone) {
            return "";
        }
    }
}
