package com.norvia.usb;

import java.io.File;
import java.io.IOException;
import java.math.BigInteger;
import java.nio.channels.FileChannel;
import java.nio.file.AccessDeniedException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.Comparator;
import java.util.HashSet;
import java.util.List;
import java.util.Set;

/**
 * What this machine shows of hiddev nodes, and why the library may not reach a UPS there. The probe
 * ({@code norvia-probe}) prints these lines when it finds no UPS or cannot open the one found, and the
 * message of a {@link UpsException} about a UPS that could not be found or opened ends with them.
 *
 * <p>It reports, in this order: that {@code /dev/usb} does not exist (no hiddev device at all); otherwise,
 * for each {@code /dev/usb/hiddevN}, the USB vendor its device shows in sysfs
 * ({@code /sys/class/usbmisc/hiddevN/device/../idVendor}), its owner, group and mode (with the file's type
 * as {@code ls -l} shows it, then in words: its device number, the link it goes through, or that it is no
 * device node), whether this process is root or in that group, and what opening it for reading and writing
 * answers; that a file which is no character device is no UPS, and that a character device which opens
 * without a USB device in sysfs is no hiddev node of the kernel; with what to do when a
 * UPS's node opens but the library did not take the UPS, or when a node does not open: one piece of advice
 * per cause, decided by {@link #advice(NodeFacts)} from the node's owner, group and mode, the group
 * {@value #RULE_GROUP} in {@code /etc/group} against this process's own groups, and the udev rule; then at
 * which nodes sysfs shows a Norvia UPS (the library probes every node, in number order, and an open takes the
 * first UPS it found), or that none does; and whether the udev rule {@code 60-norvia-ups.rules} is installed.
 * Looking opens each node once for reading and writing and closes it again at once; it sends nothing to any device. An open of a node can wait in the kernel while
 * a write of this process to the same device waits there (up to 10 s for a device that does not take its
 * report).
 *
 * <p>Every method may be called from any thread; each call looks at the machine afresh.
 */
public final class Diagnosis {
    /** USB vendor ID of Norvia devices. */
    public static final int NORVIA_VENDOR = 0x0B2C;

    static final String DEV_USB = "/dev/usb";
    /** The udev rule that gives the UPS's node to the group {@value #RULE_GROUP}, mode 0660. */
    public static final String RULE_NAME = "60-norvia-ups.rules";
    private static final List<String> RULE_FOLDERS =
            List.of("/etc/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d");

    private Diagnosis() {
    }

    /**
     * Looks at the machine and returns the diagnosis, one finding per line, each line indented by two
     * spaces and without a line end. Never null, never empty: the udev rule's line is always there.
     *
     * @return the lines to print, in the order described above
     */
    public static List<String> lines() {
        List<String> lines = new ArrayList<>();
        String[] names = new File(DEV_USB).list();
        if (names == null) {
            lines.add("  " + DEV_USB + " does not exist: the kernel shows no hiddev device. Is the UPS plugged in"
                    + " and switched on (lsusb lists vendor 0b2c), and is the kernel's usbhid driver loaded"
                    + " (lsmod | grep usbhid)?");
        } else {
            List<String> nodes = hiddevNodes(names);
            if (nodes.isEmpty())
                lines.add("  " + DEV_USB + " holds no hiddevN node: no HID device with a hiddev interface is attached.");
            Set<Integer> groups = groupsOfThisProcess();
            List<String> upsNodes = new ArrayList<>();
            for (String name : nodes) {
                Integer vendor = sysfsVendor(name);
                if (vendor != null && vendor == NORVIA_VENDOR)
                    upsNodes.add(DEV_USB + "/" + name);
                describeNode(name, vendor, groups, lines);
            }
            if (!nodes.isEmpty())
                lines.add(upsAt(upsNodes));
        }
        lines.add(udevRuleLine());
        return Collections.unmodifiableList(lines);
    }

    /** Which nodes sysfs shows a Norvia UPS at, as one line. */
    private static String upsAt(List<String> upsNodes) {
        if (upsNodes.isEmpty())
            return "  No node shows a Norvia UPS (USB vendor 0x0b2c) in sysfs.";
        String where = " (sysfs shows the vendor 0x0b2c there; the library probes every hiddev node, in number"
                + " order";
        if (upsNodes.size() == 1)
            return "  The Norvia UPS is at " + upsNodes.get(0) + where + ").";
        return "  " + upsNodes.size() + " Norvia UPSes are at " + String.join(", ", upsNodes) + where
                + ", and openFirst() and the probe take the first one found).";
    }

    /**
     * The hiddev nodes of {@code /dev/usb} now ({@code hiddev} and digits), in number order (hiddev2 before
     * hiddev10), whatever file each name is.
     *
     * @return the nodes, or null when {@code /dev/usb} does not exist
     */
    public static List<Path> hiddevNodes() {
        String[] names = new File(DEV_USB).list();
        if (names == null)
            return null;
        List<Path> nodes = new ArrayList<>();
        for (String name : hiddevNodes(names))
            nodes.add(Paths.get(DEV_USB, name));
        return nodes;
    }

    /** The hiddevN names among the entries, in the kernel's order (hiddev0, hiddev1, ..., hiddev10). */
    private static List<String> hiddevNodes(String[] names) {
        List<String> nodes = new ArrayList<>();
        for (String name : names)
            if (name.matches("hiddev[0-9]+"))
                nodes.add(name);
        nodes.sort(Comparator.comparing((String name) -> new BigInteger(name.substring(6))));
        return nodes;
    }

    private static void describeNode(String name, Integer vendor, Set<Integer> groups, List<String> lines) {
        String path = DEV_USB + "/" + name;
        if (vendor == null)
            lines.add("  " + path + ": USB vendor unknown (sysfs has no /sys/class/usbmisc/" + name
                    + "/device/../idVendor)");
        else if (vendor == NORVIA_VENDOR)
            lines.add(String.format("  %s: USB vendor 0x%04x, a Norvia UPS", path, vendor));
        else
            lines.add(String.format("  %s: USB vendor 0x%04x, not a Norvia UPS", path, vendor));
        NodeFile file = NodeFile.of(Paths.get(path));
        if (file != null && file.type() == 'l') {
            lines.add("    " + capitalized(file.described()) + ": nothing is there.");
            return;
        }
        lines.add("    " + access(Paths.get(path), groups));
        String opened = openForReadingAndWriting(Paths.get(path));
        lines.add("    opening it for reading and writing: " + opened);
        if (file != null && !file.isCharacterDevice()) {
            lines.add("    This is no UPS: a hiddev node is a character device that the kernel makes. Something else"
                    + " put " + file.described() + " here; remove it, so that the kernel's node can take the name"
                    + " when the UPS is plugged in.");
            return;
        }
        if (vendor != null && vendor == NORVIA_VENDOR && opened.equals("opens"))
            lines.add("    This user may use the UPS: if the library still finds none or cannot open it, the UPS did"
                    + " not answer the library's queries (device information, serial); unplug it and plug it in"
                    + " again.");
        if (vendor == null && opened.equals("opens") && file != null)
            lines.add("    It opens, but sysfs shows no USB device for it (it is " + file.described() + "; the"
                    + " kernel's hiddev nodes are character devices 180:N): a link or mknod may have put it here.");
        NodeFacts facts = factsOf(Paths.get(path), vendor, opened, groups);
        String advice = facts == null ? null : advice(facts);
        if (advice != null)
            lines.add("    " + advice);
    }

    /**
     * What decides the advice for a node that does not open: the node's owner, group and mode, what opening
     * it answered, its vendor, this process's user and groups, the group {@value #RULE_GROUP} of
     * {@code /etc/group}, and whether the udev rule is installed.
     *
     * @param path the node, e.g. {@code /dev/usb/hiddev0}
     * @param vendor the USB vendor that sysfs shows for its device, or null when sysfs shows none
     * @param opened what opening it for reading and writing answered: "opens", or the system's reason
     *        ("Permission denied", "No such device or address", ...)
     * @param ownerId the node's owner (user ID)
     * @param owner the owner's name
     * @param groupId the node's group (group ID)
     * @param group the group's name
     * @param mode the node's permission bits (e.g. 0660)
     * @param uid the real user ID of this process
     * @param user the name of this process's user
     * @param processGroups the groups of this process: its group and its supplementary groups, as
     *        {@code /proc/self/status} shows them ("Gid:", "Groups:")
     * @param upsGroupId the ID of the group {@value #RULE_GROUP} in {@code /etc/group}, or null when there is none
     * @param listedInGroupUps whether {@code /etc/group} lists the user in the group {@value #RULE_GROUP}, or
     *        {@code /etc/passwd} gives it as the user's own group
     * @param ruleInstalled whether the udev rule {@value #RULE_NAME} is installed
     */
    public record NodeFacts(String path, Integer vendor, String opened, int ownerId, String owner, int groupId,
                            String group, int mode, int uid, String user, Set<Integer> processGroups,
                            Integer upsGroupId, boolean listedInGroupUps, boolean ruleInstalled) {
        /** The mode as ls shows a character device's, e.g. {@code crw-rw----}. */
        String modeText() {
            StringBuilder text = new StringBuilder("c");
            for (int shift = 6; shift >= 0; shift -= 3)
                text.append((mode >> shift & 4) != 0 ? 'r' : '-').append((mode >> shift & 2) != 0 ? 'w' : '-')
                        .append((mode >> shift & 1) != 0 ? 'x' : '-');
            return text.toString();
        }

        boolean processInGroupUps() {
            return upsGroupId != null && processGroups.contains(upsGroupId);
        }
    }

    /** The group to which the udev rule gives the UPS's node. */
    public static final String RULE_GROUP = "ups";

    private static final String TRIGGER = "sudo udevadm trigger --subsystem-match=usbmisc";

    /**
     * What to do about a node that does not open for reading and writing, as one line without indent or
     * line end; null when there is nothing to advise (the node opens, it is not a Norvia UPS, or the system
     * gave a reason this does not know). Looks at nothing but the facts.
     *
     * @param facts what the machine shows of the node and of this process
     * @return the advice, or null
     */
    public static String advice(NodeFacts facts) {
        String opened = facts.opened();
        if (facts.vendor() != null && facts.vendor() != NORVIA_VENDOR)
            return null;  // another device: not the UPS, whatever its node answers
        if (opened.equals("No such device or address"))
            return "No device answers behind this node (No such device or address): the UPS went away or was"
                    + " reset while its node stayed. Unplug the UPS and plug it in again; dmesg shows the kernel's"
                    + " USB errors, if any.";
        if (!opened.equals("Permission denied") && !opened.equals("Operation not permitted"))
            return null;
        if (facts.vendor() == null)
            return "This user may not open this node, and sysfs does not show its USB vendor, so neither this"
                    + " probe nor the udev rule (which matches the vendor 0b2c) can tell whether it is a Norvia UPS."
                    + " Check that lsusb lists vendor 0b2c and that /sys is mounted; udevadm info " + facts.path()
                    + " shows what udev knows of the node.";
        String lets = whomTheModeLetsIn(facts);
        if (lets != null)
            return "This user may not use the UPS, although the node's mode lets this process in (" + lets + "):"
                    + " a security module (AppArmor, SELinux) or a container's device rules refuse the open; dmesg"
                    + " or the audit log names it.";
        return "This user may not use the UPS: " + accessProblem(facts);
    }

    /** The cause and the steps for a Norvia node whose mode keeps this process out. */
    private static String accessProblem(NodeFacts facts) {
        String user = facts.user();
        String node = facts.owner() + ":" + facts.group() + " " + facts.modeText();
        String addUser = "add " + user + " to the group " + RULE_GROUP + " (sudo usermod -aG " + RULE_GROUP + " "
                + user + ")";
        String logIn = "log in again (or restart the service that runs as " + user + ")";
        boolean ruleApplied = facts.group().equals(RULE_GROUP);
        if (!ruleApplied) {
            List<String> steps = new ArrayList<>();
            if (!facts.ruleInstalled())
                steps.add("install the package libnorviausb-jni (or write the rule by hand)");
            if (!facts.listedInGroupUps())
                steps.add(addUser);
            if (!facts.processInGroupUps())
                steps.add(logIn);
            steps.add((steps.isEmpty() ? "" : "then ") + "unplug and replug the UPS, or run " + TRIGGER);
            String cause = facts.ruleInstalled()
                    ? "the udev rule is installed but was not applied to this node (it is still " + node + ")"
                    : "the udev rule " + RULE_NAME + " is not installed, so the node keeps the kernel's " + node;
            return cause + ". " + capitalized(String.join("; ", steps)) + ".";
        }
        if ((facts.mode() & 060) != 060)
            return "the node is " + node + ": its group " + RULE_GROUP + " may not read and write it, so a rule"
                    + " other than " + RULE_NAME + " set its mode (grep -r hiddev /etc/udev/rules.d); mend that"
                    + " rule, then run " + TRIGGER + ".";
        if (!facts.listedInGroupUps())
            return "the node is " + node + ", as the udev rule makes it, but " + user + " is not in the group "
                    + RULE_GROUP + ". " + capitalized(addUser) + ", then " + logIn + "; the UPS needs no replug.";
        return user + " is in the group " + RULE_GROUP + " in /etc/group, but this process is not (its groups: "
                + sortedIds(facts.processGroups()) + "): it was started before " + user + " joined the group, and a"
                + " process keeps the groups it started with (id " + user + " reads /etc/group). Log in again (or"
                + " run newgrp " + RULE_GROUP + "), or restart the service that runs as " + user + "; the UPS needs"
                + " no replug.";
    }

    /** Whom of this process the node's mode lets read and write, or null when it keeps this process out. */
    private static String whomTheModeLetsIn(NodeFacts facts) {
        if (facts.uid() == 0)
            return "root";
        if (facts.uid() == facts.ownerId())
            return (facts.mode() & 0600) == 0600 ? "its owner " + facts.owner() : null;
        if (facts.processGroups().contains(facts.groupId()))
            return (facts.mode() & 060) == 060 ? "its group " + facts.group() : null;
        return (facts.mode() & 06) == 06 ? "anyone" : null;
    }

    /**
     * Whether a file's mode lets a process read and write it: root, the file's owner with the owner's bits,
     * a member of its group with the group's bits, anyone else with the others' bits (read and write both).
     *
     * @param mode the file's mode (its permission bits count)
     * @param owner the file's owner (user ID)
     * @param group the file's group (group ID)
     * @param uid the process's user ID
     * @param groups the process's group and supplementary groups
     * @return true when the mode lets the process open the file for reading and writing
     */
    public static boolean modeLetsIn(int mode, int owner, int group, int uid, Set<Integer> groups) {
        if (uid == 0)
            return true;
        if (uid == owner)
            return (mode & 0600) == 0600;
        if (groups.contains(group))
            return (mode & 060) == 060;
        return (mode & 06) == 06;
    }

    private static String capitalized(String text) {
        return Character.toUpperCase(text.charAt(0)) + text.substring(1);
    }

    private static String sortedIds(Set<Integer> ids) {
        List<Integer> sorted = new ArrayList<>(ids);
        Collections.sort(sorted);
        StringBuilder text = new StringBuilder();
        for (Integer id : sorted)
            text.append(text.length() == 0 ? "" : " ").append(id);
        return text.toString();
    }

    /** The facts of one node as this machine shows them, or null when its owner, group or mode is unknown. */
    private static NodeFacts factsOf(Path node, Integer vendor, String opened, Set<Integer> groups) {
        Integer uid = uidOfThisProcess();
        if (groups == null || uid == null)
            return null;
        try {
            PosixFileAttributes attributes = Files.readAttributes(node, PosixFileAttributes.class);
            int mode = (Integer) Files.getAttribute(node, "unix:mode") & 0777;
            int ownerId = (Integer) Files.getAttribute(node, "unix:uid");
            int groupId = (Integer) Files.getAttribute(node, "unix:gid");
            String user = System.getProperty("user.name");
            Integer upsGroupId = null;
            boolean listed = false;
            for (String line : readLines("/etc/group")) {
                String[] fields = line.split(":", -1);  // name:password:GID:member,member
                if (fields.length >= 4 && fields[0].equals(RULE_GROUP)) {
                    upsGroupId = Integer.valueOf(fields[2]);
                    listed = Arrays.asList(fields[3].split(",")).contains(user);
                }
            }
            for (String line : readLines("/etc/passwd")) {
                String[] fields = line.split(":", -1);  // name:password:UID:GID:...
                if (fields.length >= 4 && fields[0].equals(user) && upsGroupId != null
                        && fields[3].equals(upsGroupId.toString()))
                    listed = true;
            }
            return new NodeFacts(node.toString(), vendor, opened, ownerId, attributes.owner().getName(), groupId,
                    attributes.group().getName(), mode, uid, user, groups, upsGroupId, listed, ruleInstalled() != null);
        } catch (IOException | UnsupportedOperationException | ClassCastException | NumberFormatException error) {
            return null;
        }
    }

    private static List<String> readLines(String file) {
        try {
            return Files.readAllLines(Paths.get(file));
        } catch (IOException | SecurityException error) {
            return List.of();
        }
    }

    /**
     * Owner, group and mode of the node (its type first, as ls shows it, then in words with the link it goes
     * through), and whether this user is root or in its group.
     */
    private static String access(Path node, Set<Integer> groups) {
        try {
            PosixFileAttributes attributes = Files.readAttributes(node, PosixFileAttributes.class);
            int mode = (Integer) Files.getAttribute(node, "unix:mode");
            int gid = (Integer) Files.getAttribute(node, "unix:gid");
            NodeFile file = NodeFile.of(node);
            String group = attributes.group().getName();
            String user = System.getProperty("user.name");
            String membership;
            if (isRoot())
                membership = "this user (" + user + ") is root, whom the mode does not restrict";
            else if (groups == null)
                membership = "whether this process (user " + user + ") is in group " + group + " is unknown";
            else if (groups.contains(gid))
                membership = "this process (user " + user + ") is in group " + group;
            else
                membership = "this process (user " + user + ") is not in group " + group;
            return "owner " + attributes.owner().getName() + ", group " + group + ", mode " + NodeFile.typeOf(mode)
                    + PosixFilePermissions.toString(attributes.permissions())
                    + (file == null ? "" : " (" + file.shownAfterMode() + ")") + "; " + membership;
        } catch (IOException | UnsupportedOperationException | ClassCastException error) {
            return "owner, group and mode unknown (" + error.getMessage() + ")";
        }
    }

    /**
     * Opens the node for reading and writing and closes it again at once.
     *
     * @param node the node, e.g. {@code /dev/usb/hiddev0}
     * @return "opens" when the node opens for reading and writing, else the reason, as the system says it
     *         ("Permission denied", "No such device or address", ...)
     */
    public static String openForReadingAndWriting(Path node) {
        try (FileChannel channel = FileChannel.open(node, StandardOpenOption.READ, StandardOpenOption.WRITE)) {
            return "opens";
        } catch (AccessDeniedException error) {
            return "Permission denied";
        } catch (NoSuchFileException error) {
            return "No such file or directory";
        } catch (FileSystemException error) {
            return error.getReason() != null ? error.getReason() : String.valueOf(error.getMessage());
        } catch (IOException | SecurityException error) {
            return String.valueOf(error.getMessage());
        }
    }

    /**
     * The USB vendor that sysfs shows for a hiddev node's device.
     *
     * @param name the node's name in {@code /dev/usb}, e.g. {@code hiddev0}
     * @return the vendor ID, or null when sysfs shows none
     */
    public static Integer sysfsVendor(String name) {
        try {
            String text = Files.readString(Paths.get("/sys/class/usbmisc/" + name + "/device/../idVendor")).trim();
            return Integer.parseInt(text, 16);
        } catch (IOException | NumberFormatException | SecurityException error) {
            return null;
        }
    }

    /** The package that installs libNorviaUsb.so (in /usr/lib/MULTIARCH/jni) and the udev rule. */
    static final String JNI_PACKAGE = "libnorviausb-jni";
    private static final String LIBRARY_FILE = "libNorviaUsb.so";

    /**
     * The message of a library that cannot be loaded: the error, then what to do ({@link #libraryAdvice}
     * for this JVM's {@code java.library.path} and the package's copy of the library, if installed).
     *
     * @param error what the JVM threw
     * @return one line without line end
     */
    public static String libraryNotLoadable(LinkageError error) {
        return "cannot load " + LIBRARY_FILE + " (" + error + "): "
                + libraryAdvice(System.getProperty("java.library.path", ""), installedLibrary());
    }

    /**
     * What to do about a library that cannot be loaded: install the package when it is not installed; name
     * its folder when {@code -Djava.library.path} replaced the JVM's default folders (Debian's hold
     * {@code /usr/lib/MULTIARCH/jni}, where the package installs the library); look at the error when the
     * library is installed in a folder of the path and still does not load. Looks at nothing but its
     * arguments.
     *
     * @param javaLibraryPath the JVM's {@code java.library.path}
     * @param installed the package's copy of the library, e.g. {@code /usr/lib/x86_64-linux-gnu/jni/libNorviaUsb.so},
     *        or null when it is not installed
     * @return the advice, without line end
     */
    public static String libraryAdvice(String javaLibraryPath, Path installed) {
        if (installed == null)
            return "install the package " + JNI_PACKAGE + ", or name the folder that holds the library with"
                    + " -Djava.library.path=DIR";
        Path folder = installed.getParent();
        List<String> folders = Arrays.asList(javaLibraryPath.split(File.pathSeparator));
        if (!folders.contains(folder.toString()))
            return "the package " + JNI_PACKAGE + " installed it as " + installed + ", but java.library.path ("
                    + javaLibraryPath + ") does not name " + folder + ": -Djava.library.path replaces the JVM's"
                    + " default folders. Add it (-Djava.library.path=" + javaLibraryPath + File.pathSeparator + folder
                    + "), or leave the option out";
        return "it is installed as " + installed + ", in a folder of java.library.path, and still does not load:"
                + " the error says why (ldd " + installed + " names a library it needs that is missing)";
    }

    /** The package's copy of the library (/usr/lib/MULTIARCH/jni or /usr/lib/jni), or null when there is none. */
    static Path installedLibrary() {
        List<Path> candidates = new ArrayList<>();
        String[] lib = new File("/usr/lib").list();
        for (String name : lib == null ? new String[0] : lib)
            if (name.contains("-linux-"))
                candidates.add(Paths.get("/usr/lib", name, "jni", LIBRARY_FILE));
        candidates.add(Paths.get("/usr/lib/jni", LIBRARY_FILE));
        for (Path candidate : candidates)
            if (Files.isRegularFile(candidate))
                return candidate;
        return null;
    }

    private static String udevRuleLine() {
        Path rule = ruleInstalled();
        if (rule != null)
            return "  udev rule: " + rule + " is installed (it gives the UPS's node to the group ups, mode 0660).";
        return "  udev rule: " + RULE_NAME + " is not installed (in " + String.join(", ", RULE_FOLDERS) + "): install"
                + " the package libnorviausb-jni, or write the rule by hand, so that the group ups may use the UPS.";
    }

    /** Where the udev rule is installed, or null when it is in none of its folders. */
    private static Path ruleInstalled() {
        for (String folder : RULE_FOLDERS) {
            Path rule = Paths.get(folder, RULE_NAME);
            if (Files.isRegularFile(rule))
                return rule;
        }
        return null;
    }

    private static boolean isRoot() {
        Integer uid = uidOfThisProcess();
        return uid != null && uid == 0;
    }

    /** The real user ID of this process, or null when /proc does not say. */
    static Integer uidOfThisProcess() {
        return idOfThisProcess("Uid:");
    }

    /** The groups of this process (its group and supplementary groups), or null when /proc does not say. */
    static Set<Integer> groupsOfThisProcess() {
        Set<Integer> groups = new HashSet<>();
        Integer gid = idOfThisProcess("Gid:");
        if (gid == null)
            return null;
        groups.add(gid);
        for (String field : fieldsOfStatus("Groups:"))
            groups.add(Integer.parseInt(field));
        return groups;
    }

    /** The first (real) ID of a "Uid:" or "Gid:" line of /proc/self/status. */
    private static Integer idOfThisProcess(String key) {
        List<String> fields = fieldsOfStatus(key);
        return fields.isEmpty() ? null : Integer.valueOf(fields.get(0));
    }

    private static List<String> fieldsOfStatus(String key) {
        try {
            for (String line : Files.readAllLines(Paths.get("/proc/self/status")))
                if (line.startsWith(key)) {
                    String rest = line.substring(key.length()).trim();
                    return rest.isEmpty() ? List.of() : Arrays.asList(rest.split("\\s+"));
                }
        } catch (IOException | SecurityException error) {
            // No /proc: the caller says that it does not know.
        }
        return List.of();
    }
}
