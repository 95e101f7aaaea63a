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
 * mode lets this process in, and which file it is (so that a node made anew by a replug is told from the
 * one opened before). {@link NodeVerdict} decides from these why a UPS there cannot be used.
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
    final Identity identity;
    final boolean modeLetsThisProcessIn;

    /** Which file the node is: inode and change time; null parts when the file system does not say. */
    record Identity(Object inode, Object changed) {
        static Identity of(Path node) {
            try {
                return new Identity(Files.getAttribute(node, "unix:ino"), Files.getAttribute(node, "unix:ctime"));
            } catch (IOException | UnsupportedOperationException | IllegalArgumentException | SecurityException e) {
                return null;
            }
        }
    }

    private ProbedNode() {
        exists = Files.exists(PATH);
        file = NodeFile.of(PATH);
        vendor = Diagnosis.sysfsVendor(Diagnosis.PROBED_NODE);
        opened = exists ? Diagnosis.openForReadingAndWriting(PATH) : "No such file or directory";
        identity = exists ? Identity.of(PATH) : null;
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
     * The node is not the one seen at open: gone, or made anew since (another inode or change time). When
     * either look could not tell the file's identity, only "gone" counts.
     */
    boolean goneSince(Identity atOpen) {
        return gone() || (atOpen != null && identity != null && !atOpen.equals(identity));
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
