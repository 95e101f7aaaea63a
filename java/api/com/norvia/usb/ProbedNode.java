package com.norvia.usb;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;
import java.util.Set;

/**
 * What the node that the library probes ({@code /dev/usb/hiddev0}) shows at one moment: whether it is
 * there and what kind of file it is, the vendor sysfs gives for it, what opening it answers, whether its
 * mode lets this process in, and which USB device is behind it (so that a device plugged in anew is told
 * from the one opened before). {@link NodeVerdict} decides from these why a UPS there cannot be used.
 */
final class ProbedNode {
    static final Path PATH = Paths.get(Diagnosis.DEV_USB, Diagnosis.PROBED_NODE);

    /** Answers of an open that say the device is gone. */
    static final List<String> GONE = List.of("No such file or directory", "No such device",
            "No such device or address");
    static final List<String> REFUSED = List.of("Permission denied", "Operation not permitted");

    final boolean exists;
    /** The kind of file the name leads to; null when there is no such name. */
    final NodeFile file;
    final Integer vendor;
    /** "opens", or the reason the system gave. */
    final String opened;
    /** The USB device behind the node, as sysfs shows it; null when sysfs does not say. */
    final UsbAddress address;
    final boolean modeLetsThisProcessIn;

    private ProbedNode() {
        exists = Files.exists(PATH);
        file = NodeFile.of(PATH);
        vendor = Diagnosis.sysfsVendor(Diagnosis.PROBED_NODE);
        opened = exists ? Diagnosis.openForReadingAndWriting(PATH) : "No such file or directory";
        address = exists ? UsbAddress.ofNode(Diagnosis.PROBED_NODE) : null;
        modeLetsThisProcessIn = exists && modeLetsIn(PATH);
    }

    /** Looks at the node now: opens it once for reading and writing and closes it again. */
    static ProbedNode look() {
        return new ProbedNode();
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
     * What an unplug left at the node, looked at now, for the exchange that noticed it: the node is gone, or
     * it is a new one (the UPS was unplugged and plugged in again).
     */
    static String afterUnplug() {
        return look().gone() ? PATH + " is gone"
                : PATH + " is a new node (the UPS was unplugged and plugged in again)";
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
