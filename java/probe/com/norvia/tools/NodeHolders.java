package com.norvia.tools;

import com.norvia.usb.Diagnosis;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.NotLinkException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.Set;

/**
 * The other processes that have a device node open, found in {@code /proc/[pid]/fd}: a descriptor whose
 * target is a character device with the node's device number ({@code st_rdev}) holds the node. The node is
 * resolved through its symbolic links first and then stat'ed, and each descriptor is stat'ed through its
 * link, so a node reached under another name counts too. A pseudo-terminal (the node of an emulated UPS) is
 * matched on its file system too: every devpts instance (a container's, a build root's) numbers its
 * terminals from 0, so another instance's terminal can have the node's device number.
 *
 * <p>Left out: this process, and the processes that started it (its parent, the parent's parent, ...): a
 * program that runs the probe waits for it and does not read beside it. Processes whose descriptors this
 * user may not look at (those of other users, for a user other than root) are counted as unseen when they
 * may open the node: not kernel threads, and their user and groups ({@code /proc/[pid]/status}, which anyone
 * may read) against the node's owner, group and mode (or credentials that cannot be read).
 */
final class NodeHolders {
    /** One process that holds the node: its ID and its command line. */
    record Holder(long pid, String commandLine) {
        @Override
        public String toString() {
            return "pid " + pid + ": " + commandLine;
        }
    }

    private static final int CHARACTER_DEVICE = 0020000;
    private static final int FILE_TYPE = 0170000;
    /** The majors of the pseudo-terminals' slave side (Unix98: 136 to 143). */
    private static final int FIRST_PTY_MAJOR = 136;
    private static final int LAST_PTY_MAJOR = 143;

    /** The processes found holding the node. */
    final List<Holder> holders;
    /** How many processes that may open the node could not be looked at (permission). */
    final int unseen;
    /** Why the node's device number is unknown (nothing could be compared then), or null. */
    final String unknown;

    private NodeHolders(List<Holder> holders, int unseen, String unknown) {
        this.holders = holders;
        this.unseen = unseen;
        this.unknown = unknown;
    }

    /** Looks through every process of /proc now. */
    static NodeHolders of(Path node) {
        long device;
        Long fileSystem;
        Map<String, Object> access;
        try {
            Path real = followLinks(node);
            device = characterDevice(real);
            if (device == 0)
                return new NodeHolders(List.of(), 0, real + " is no character device with a device number");
            access = Files.readAttributes(real, "unix:mode,uid,gid,dev");
            fileSystem = isPseudoTerminal(device) ? (Long) access.get("dev") : null;
        } catch (IOException | UnsupportedOperationException | IllegalArgumentException | SecurityException e) {
            return new NodeHolders(List.of(), 0, "cannot stat " + node + " (" + e.getMessage() + ")");
        }
        Set<Long> leftOut = thisProcessAndItsStarters();
        String[] entries = new File("/proc").list();
        List<Holder> holders = new ArrayList<>();
        int unseen = 0;
        for (String entry : entries == null ? new String[0] : entries) {
            if (!entry.matches("[0-9]+") || leftOut.contains(Long.parseLong(entry)))
                continue;
            String[] descriptors = new File("/proc/" + entry + "/fd").list();
            if (descriptors == null) {
                if (new File("/proc/" + entry).exists() && hasFiles(entry) && mayOpen(entry, access))
                    ++unseen;
                continue;
            }
            for (String descriptor : descriptors)
                if (holds(Paths.get("/proc", entry, "fd", descriptor), device, fileSystem)) {
                    holders.add(new Holder(Long.parseLong(entry), commandLine(entry)));
                    break;
                }
        }
        return new NodeHolders(holders, unseen, null);
    }

    /**
     * The file that the node's name leads to through its symbolic links (a udev link, or the pseudo-terminal
     * behind an emulated node). Each link is read with readlink: realpath() ends the process under the
     * emulator's preload.
     */
    private static Path followLinks(Path node) throws IOException {
        Path file = node;
        for (int hops = 0; hops < 40; ++hops) {
            try {
                Path target = Files.readSymbolicLink(file);
                file = file.resolveSibling(target).normalize();
            } catch (NotLinkException end) {
                return file;
            }
        }
        throw new IOException("too many levels of symbolic links");
    }

    /** The device number of a character device (stat follows the links), or 0 for any other file. */
    private static long characterDevice(Path file) throws IOException {
        int mode = (Integer) Files.getAttribute(file, "unix:mode");
        return (mode & FILE_TYPE) == CHARACTER_DEVICE ? (Long) Files.getAttribute(file, "unix:rdev") : 0;
    }

    /**
     * Whether the descriptor's target is the node: the same device number and, for a pseudo-terminal
     * ({@code fileSystem} not null), the same devpts instance.
     */
    private static boolean holds(Path descriptorLink, long device, Long fileSystem) {
        try {
            return characterDevice(descriptorLink) == device
                    && (fileSystem == null || fileSystem.equals(Files.getAttribute(descriptorLink, "unix:dev")));
        } catch (IOException | SecurityException e) {
            return false;  // closed meanwhile, or not to be stat'ed
        }
    }

    /** Whether the device number is a pseudo-terminal's (glibc's encoding of the major). */
    private static boolean isPseudoTerminal(long device) {
        long major = ((device >>> 8) & 0xfff) | ((device >>> 32) & ~0xfffL);
        return major >= FIRST_PTY_MAJOR && major <= LAST_PTY_MAJOR;
    }

    /**
     * Whether the process may have files of its own open: false for a kernel thread or a zombie (an empty
     * command line, which anyone may read) and for a process that ended meanwhile.
     */
    private static boolean hasFiles(String pid) {
        try {
            return Files.readAllBytes(Paths.get("/proc", pid, "cmdline")).length > 0;  // its size reads as 0
        } catch (IOException | SecurityException e) {
            return false;
        }
    }

    /**
     * Whether the process's effective user and its groups may open the node, by the node's mode; true when
     * its credentials cannot be read.
     */
    private static boolean mayOpen(String pid, Map<String, Object> node) {
        try {
            Integer uid = null;
            Set<Integer> groups = new HashSet<>();
            for (String line : Files.readAllLines(Paths.get("/proc", pid, "status"))) {
                String[] fields = line.trim().split("\\s+");
                if (fields[0].equals("Uid:") && fields.length > 2)
                    uid = Integer.valueOf(fields[2]);
                else if (fields[0].equals("Gid:") && fields.length > 2)
                    groups.add(Integer.valueOf(fields[2]));
                else if (fields[0].equals("Groups:"))
                    for (int i = 1; i < fields.length; ++i)
                        groups.add(Integer.valueOf(fields[i]));
            }
            return uid == null || Diagnosis.modeLetsIn((Integer) node.get("mode"), (Integer) node.get("uid"),
                    (Integer) node.get("gid"), uid, groups);
        } catch (IOException | RuntimeException e) {
            return true;
        }
    }

    private static Set<Long> thisProcessAndItsStarters() {
        Set<Long> pids = new HashSet<>();
        for (Optional<ProcessHandle> process = Optional.of(ProcessHandle.current()); process.isPresent();
             process = process.get().parent())
            pids.add(process.get().pid());
        return pids;
    }

    /** The process's command line, its arguments joined by spaces; "[name]" when it has none (a kernel thread). */
    private static String commandLine(String pid) {
        try {
            byte[] bytes = Files.readAllBytes(Paths.get("/proc", pid, "cmdline"));
            String text = new String(bytes, StandardCharsets.UTF_8).replace('\0', ' ').trim();
            if (!text.isEmpty())
                return Probe.visible(text);
            return "[" + Files.readString(Paths.get("/proc", pid, "comm")).trim() + "]";
        } catch (IOException | SecurityException e) {
            return "(command line unknown)";
        }
    }
}
