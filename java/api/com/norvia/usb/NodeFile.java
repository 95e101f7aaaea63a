package com.norvia.usb;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Map;

/**
 * What kind of file a node's name leads to: its type as the first character of {@code ls -l} shows it
 * ({@code c}, {@code b}, {@code -}, {@code d}, {@code p}, {@code s}; {@code l} for a symbolic link that leads
 * nowhere), its device number, and the symbolic link it goes through, if any. A hiddev node of the kernel is
 * a character device of major 180. (Under umockdev, stat calls every file of the testbed's {@code /dev} but
 * a directory a character device, and a link into {@code /dev} one too.)
 *
 * @param type the type character
 * @param device the device number (st_rdev) of a character or block device, else null
 * @param linkTarget where the name's symbolic link points, or null when the name is no link
 */
public record NodeFile(char type, Long device, String linkTarget) {
    private static final int FILE_TYPE = 0170000;
    private static final Map<Integer, Character> TYPES = Map.of(0140000, 's', 0120000, 'l', 0100000, '-',
            0060000, 'b', 0040000, 'd', 0020000, 'c', 0010000, 'p');

    /** The file that the name leads to now, or null when there is no such name. */
    static NodeFile of(Path node) {
        String target = null;
        try {
            if (Files.isSymbolicLink(node))
                target = Files.readSymbolicLink(node).toString();
            Map<String, Object> attributes = Files.readAttributes(node, "unix:mode,rdev");
            char type = typeOf((Integer) attributes.get("mode"));
            Long device = type == 'c' || type == 'b' ? (Long) attributes.get("rdev") : null;
            return new NodeFile(type, device, target);
        } catch (IOException | UnsupportedOperationException | IllegalArgumentException | ClassCastException
                 | SecurityException error) {
            return target != null || Files.isSymbolicLink(node) ? new NodeFile('l', null, target) : null;
        }
    }

    /** The ls type character of a st_mode. */
    static char typeOf(int mode) {
        return TYPES.getOrDefault(mode & FILE_TYPE, '?');
    }

    /**
     * Whether the file is a character device, as a hiddev node is.
     *
     * @return true for the type {@code c}
     */
    public boolean isCharacterDevice() {
        return type == 'c';
    }

    /**
     * The type in words.
     *
     * @return for example "a character device 180:96", "a FIFO (named pipe)", "a directory"
     */
    public String described() {
        return switch (type) {
            case 'c' -> "a character device " + deviceNumber();
            case 'b' -> "a block device " + deviceNumber();
            case '-' -> "a regular file";
            case 'd' -> "a directory";
            case 'p' -> "a FIFO (named pipe)";
            case 's' -> "a socket";
            case 'l' -> "a symbolic link to " + linkTarget + ", which does not exist";
            default -> "a file of unknown type";
        };
    }

    /** What the file is not, for a file that is no character device: "not a device node", ... */
    String notHiddev() {
        return type == 'b' ? "not a character device" : "not a device node";
    }

    /** The device number as major:minor (glibc's encoding of dev_t). */
    private String deviceNumber() {
        long dev = device == null ? 0 : device;
        long major = ((dev >>> 8) & 0xfff) | ((dev >>> 32) & ~0xfffL);
        long minor = (dev & 0xff) | ((dev >>> 12) & ~0xffL);
        return major + ":" + minor;
    }

    /**
     * The type and the link, as the diagnosis shows them after the mode: "character device 180:96",
     * "FIFO (named pipe), not a device node", "character device 1:3, through the link to /dev/null".
     */
    String shownAfterMode() {
        String what = described().replaceFirst("^an? ", "");
        if (!isCharacterDevice() && type != 'l')
            what += ", " + notHiddev();
        return linkTarget != null && type != 'l' ? what + ", through the link to " + linkTarget : what;
    }
}
