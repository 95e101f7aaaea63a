package com.norvia.rig;

import java.io.IOException;
import java.nio.file.Path;
import java.util.Optional;

/**
 * A device on the rig's dummy USB bus, known by its vendor ID: its hiddev node, whatever number the
 * kernel gave it, whether it is on the bus, and the waits for its plug-in and unplug (UsbNodes).
 */
abstract class BusDevice {
    private final int vendorId;

    BusDevice(int vendorId) {
        this.vendorId = vendorId;
    }

    /** Its hiddev node now, if the kernel has one. */
    final Optional<Path> node() throws IOException {
        return UsbNodes.nodeOf(vendorId);
    }

    /** Whether the device is on the bus. */
    final boolean present() throws IOException {
        return UsbNodes.devicePresent(vendorId);
    }

    /** Waits until its hiddev node is there; false after limitMs. */
    final boolean awaitPlugged(long limitMs) throws Exception {
        return UsbNodes.awaitNode(vendorId, limitMs);
    }

    /** Waits until the kernel has let go of the device; false after limitMs. */
    final boolean awaitUnplugged(long limitMs) throws Exception {
        return UsbNodes.awaitGone(vendorId, limitMs);
    }
}
