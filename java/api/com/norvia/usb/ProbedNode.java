package com.norvia.usb;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Set;

/**
 * What one hiddev node ({@code /dev/usb/hiddevN}) shows at one moment: whether it is there and what kind of
 * file it is, the vendor sysfs gives for it, what opening it answers, whether its mode lets this process in,
 * and which USB device is behind it (so that a device plugged in anew is told from the one opened before).
 * {@link NodeVerdict} decides from these why a UPS there cannot be used, and {@link ExchangeVerdict} what a
 * failed exchange met there.
 */
final class ProbedNode {
    /** Answers of an open that say the device is gone. */
    static final List<String> GONE = List.of("No such file or directory", "No such device",
            "No such device or address");
    static final List<String> REFUSED = List.of("Permission denied", "Operation not permitted");
    /** What {@link #opened} says of a node that sysfs shows with another vendor: such a node is not opened. */
    static final String NOT_OPENED = "not opened (another vendor's device)";

    /** The node looked at, e.g. {@code /dev/usb/hiddev1}. */
    final Path path;
    final boolean exists;
    /** The kind of file the name leads to; null when there is no such name. */
    final NodeFile file;
    final Integer vendor;
    /** "opens", {@link #NOT_OPENED}, or the reason the system gave. */
    final String opened;
    /** The USB device behind the node, as sysfs shows it; null when sysfs does not say. */
    final UsbAddress address;
    final boolean modeLetsThisProcessIn;

    private ProbedNode(Path node) {
        path = node;
        String name = String.valueOf(node.getFileName());
        exists = Files.exists(node);
        file = NodeFile.of(node);
        vendor = Diagnosis.sysfsVendor(name);
        boolean foreign = vendor != null && vendor != Diagnosis.NORVIA_VENDOR;
        opened = !exists ? "No such file or directory" : foreign ? NOT_OPENED : Diagnosis.openForReadingAndWriting(node);
        address = exists ? UsbAddress.ofNode(name) : null;
        modeLetsThisProcessIn = exists && modeLetsIn(node);
    }

    /**
     * Looks at the node now: opens it once for reading and writing and closes it again, unless sysfs shows
     * another vendor's device behind it (that one is left alone).
     */
    static ProbedNode look(Path node) {
        return new ProbedNode(node);
    }

    /** The node is missing or answers as a gone device. */
    boolean gone() {
        return !exists || GONE.contains(opened);
    }

    /**
     * The device at open is not there any more: the node is gone, or another USB device is behind it now
     * (another bus, device or interface number: the UPS was unplugged and plugged in again). When the open
     * or this look could not tell the address, only "gone" counts.
     */
    boolean goneSince(UsbAddress atOpen) {
        return gone() || (atOpen != null && address != null && !atOpen.equals(address));
    }

    /**
     * Whether the node's mode gives this process reading and writing: root, its owner with the owner's
     * bits, a member of its group (the process's groups in /proc/self/status) with the group's bits, or
     * anyone with the others' bits. True when the system does not say (the open's answer decides then).
     */
    private static boolean modeLetsIn(Path node) {
        try {
            int mode = (Integer) Files.getAttribute(node, "unix:mode");
            int owner = (Integer) Files.getAttribute(node, "unix:uid");
            int group = (Integer) Files.getAttribute(node, "unix:gid");
            Set<Integer> groups = Diagnosis.groupsOfThisProcess();
            Integer uid = Diagnosis.uidOfThisProcess();
            return uid == null || groups == null || Diagnosis.modeLetsIn(mode, owner, group, uid, groups);
        } catch (IOException | UnsupportedOperationException | IllegalArgumentException | ClassCastException
                 | SecurityException e) {
            return true;
        }
    }
}
