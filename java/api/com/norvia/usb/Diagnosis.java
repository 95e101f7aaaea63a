package com.norvia.usb;

import java.io.File;
import java.io.IOException;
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
 * ({@code /sys/class/usbmisc/hiddevN/device/../idVendor}), its owner, group and mode, whether this user is
 * root or in that group, and what opening it for reading and writing answers (with what to do when a UPS's
 * node cannot be opened, or opens but the library did not take the UPS); that a Norvia UPS sits at a
 * node other than {@code hiddev0}, which the library does not probe; and whether the udev rule
 * {@code 60-norvia-ups.rules} is installed. Looking opens each node once for reading and writing and
 * closes it again at once; it sends nothing to any device. An open of a node can wait in the kernel while
 * a write of this process to the same device waits there (up to 10 s for a device that does not take its
 * report).
 *
 * <p>Every method may be called from any thread; each call looks at the machine afresh.
 */
public final class Diagnosis {
    /** USB vendor ID of Norvia devices. */
    public static final int NORVIA_VENDOR = 0x0B2C;

    /** The only node that the library's discovery probes. */
    public static final String PROBED_NODE = "hiddev0";

    static final String DEV_USB = "/dev/usb";
    private static final String RULE_NAME = "60-norvia-ups.rules";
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
            boolean upsAtProbedNode = false;
            List<String> upsElsewhere = new ArrayList<>();
            for (String name : nodes) {
                Integer vendor = sysfsVendor(name);
                boolean norvia = vendor != null && vendor == NORVIA_VENDOR;
                if (norvia && name.equals(PROBED_NODE))
                    upsAtProbedNode = true;
                else if (norvia)
                    upsElsewhere.add(name);
                describeNode(name, vendor, groups, lines);
            }
            for (String name : upsElsewhere)
                lines.add("  " + DEV_USB + "/" + name + " is a Norvia UPS, but the library probes " + DEV_USB + "/"
                        + PROBED_NODE + " only" + (upsAtProbedNode ? "." : ": unplug the other HID devices (or plug"
                        + " the UPS in before them) so that the kernel numbers the UPS " + PROBED_NODE + "."));
        }
        lines.add(udevRuleLine());
        return Collections.unmodifiableList(lines);
    }

    /** The hiddevN names among the entries, in the kernel's order (hiddev0, hiddev1, ..., hiddev10). */
    private static List<String> hiddevNodes(String[] names) {
        List<String> nodes = new ArrayList<>();
        for (String name : names)
            if (name.matches("hiddev[0-9]+"))
                nodes.add(name);
        nodes.sort(Comparator.comparingLong((String name) -> Long.parseLong(name.substring(6))));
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
        lines.add("    " + access(Paths.get(path), groups));
        String opened = openForReadingAndWriting(Paths.get(path));
        lines.add("    opening it for reading and writing: " + opened);
        if (vendor != null && vendor == NORVIA_VENDOR && opened.equals("opens") && name.equals(PROBED_NODE))
            lines.add("    This user may use the UPS: if the library still finds none or cannot open it, the UPS did"
                    + " not answer the library's queries (device information, serial); unplug it and plug it in"
                    + " again.");
        if (vendor != null && vendor == NORVIA_VENDOR && opened.equals("Permission denied"))
            lines.add("    This user may not use the UPS: install the udev rule (package libnorviausb-jni), add the"
                    + " user to the group ups (sudo usermod -aG ups " + System.getProperty("user.name")
                    + ", then log in again) and replug the UPS.");
    }

    /** Owner, group and mode of the node, and whether this user is root or in its group. */
    private static String access(Path node, Set<Integer> groups) {
        try {
            PosixFileAttributes attributes = Files.readAttributes(node, PosixFileAttributes.class);
            int mode = (Integer) Files.getAttribute(node, "unix:mode");
            int gid = (Integer) Files.getAttribute(node, "unix:gid");
            char type = (mode & 0170000) == 0020000 ? 'c' : (mode & 0170000) == 0060000 ? 'b' : '-';
            String group = attributes.group().getName();
            String user = System.getProperty("user.name");
            String membership;
            if (isRoot())
                membership = "this user (" + user + ") is root, whom the mode does not restrict";
            else if (groups == null)
                membership = "whether this user (" + user + ") is in group " + group + " is unknown";
            else if (groups.contains(gid))
                membership = "this user (" + user + ") is in group " + group;
            else
                membership = "this user (" + user + ") is not in group " + group;
            return "owner " + attributes.owner().getName() + ", group " + group + ", mode " + type
                    + PosixFilePermissions.toString(attributes.permissions()) + "; " + membership;
        } catch (IOException | UnsupportedOperationException | ClassCastException error) {
            return "owner, group and mode unknown (" + error.getMessage() + ")";
        }
    }

    /** "opens" when the node opens for reading and writing, else the reason, as the system says it. */
    static String openForReadingAndWriting(Path node) {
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

    /** The vendor that sysfs shows for the node's USB device, or null when it shows none. */
    static Integer sysfsVendor(String name) {
        try {
            String text = Files.readString(Paths.get("/sys/class/usbmisc/" + name + "/device/../idVendor")).trim();
            return Integer.parseInt(text, 16);
        } catch (IOException | NumberFormatException | SecurityException error) {
            return null;
        }
    }

    private static String udevRuleLine() {
        for (String folder : RULE_FOLDERS) {
            Path rule = Paths.get(folder, RULE_NAME);
            if (Files.isRegularFile(rule))
                return "  udev rule: " + rule + " is installed (it gives the UPS's node to the group ups, mode 0660).";
        }
        return "  udev rule: " + RULE_NAME + " is not installed (in " + String.join(", ", RULE_FOLDERS) + "): install"
                + " the package libnorviausb-jni, or write the rule by hand, so that the group ups may use the UPS.";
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
