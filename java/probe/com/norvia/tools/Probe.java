package com.norvia.tools;

import com.norvia.components.PolybeamSlave.protocols.usb.NorviaUsb;
import com.norvia.components.PolybeamSlave.protocols.usb.UsbUps;
import com.norvia.usb.Diagnosis;
import com.norvia.usb.NodeVerdict;

import java.io.PrintStream;
import java.nio.ByteBuffer;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * Command-line probe of a Norvia UPS through libNorviaUsb.so.
 *
 * <pre>
 * norvia-probe [--help] [--force] [HEX_BYTE ...]            (installed from the Debian packages)
 * java -Djava.library.path=DIR -cp norvia-host.jar:norvia-probe.jar com.norvia.tools.Probe [--help] [--force] [HEX_BYTE ...]
 * </pre>
 *
 * DIR is the folder that holds libNorviaUsb.so; with the Debian package installed it can be left out. The
 * probe loads the library, runs one discovery and prints each UPS found (its device-path text and its
 * serial), after checking that this user can open its node for reading and writing. Given a message as hex
 * bytes (1 to 63 of them, e.g. {@code 01 02 0a}, or {@code "01 02 0a"} as one argument), it also opens the
 * first UPS, sends the message as one output report, waits for the answer row (at most 400 ms) and prints
 * its 64 bytes in hex. Before it opens the UPS for a message it looks for other processes that have the node
 * open ({@link NodeHolders}): the kernel gives every record to every descriptor of the node, so an exchange
 * beside another reader can give each the other's answer. It then refuses to send, unless given
 * {@code --force}. Without a message it never refuses: listing is safe at any time. When it finds no UPS,
 * or cannot use the one there, it prints the {@link NodeVerdict}'s headline (the first line of the API's
 * exception for the same case), then what the machine shows and what to do ({@link Diagnosis}).
 *
 * <p>Exit status (the same table is in {@code --help}, the man page and the README):
 * {@value #EXIT_DONE} a UPS found and, with a message, the exchange done; {@value #EXIT_NO_ROW} the message
 * was not written, or no row came within 400 ms; {@value #EXIT_USAGE} a usage error, or the library cannot be
 * loaded; {@value #EXIT_NO_UPS} no UPS at {@code /dev/usb/hiddev0} (the verdict {@code NO_UPS} or
 * {@code OTHER_VENDOR}); {@value #EXIT_CANNOT_USE} a UPS is there but this user cannot use it
 * ({@code NO_PERMISSION} or {@code OPEN_FAILED}); {@value #EXIT_BESIDE_ANOTHER} a message refused because
 * another process has the node open.
 *
 * <p>The library writes a few progress lines of its own to standard output ("USING SELECT", lines of its
 * listening task); they may appear between the probe's lines.
 */
public final class Probe {
    /** A UPS found and, with a message, the exchange done. */
    public static final int EXIT_DONE = 0;
    /** The message was not written, or no row came within 400 ms. */
    public static final int EXIT_NO_ROW = 1;
    /** A usage error, or the library cannot be loaded. */
    public static final int EXIT_USAGE = 2;
    /** No UPS at the node that the library probes: nothing there, nothing usable, or another vendor's device. */
    public static final int EXIT_NO_UPS = 3;
    /** A UPS is there but this user cannot use it. */
    public static final int EXIT_CANNOT_USE = 4;
    /** A message refused because another process has the UPS's node open. */
    public static final int EXIT_BESIDE_ANOTHER = 5;

    private static final int MAX_MESSAGE_BYTES = 63;
    private static final Path NODE = Paths.get("/dev/usb", Diagnosis.PROBED_NODE);
    private static final String FORCE = "--force";

    private static final String USAGE = String.join("\n",
            "Usage: java -Djava.library.path=DIR -cp norvia-host.jar:norvia-probe.jar com.norvia.tools.Probe"
                    + " [--help] [--force] [HEX_BYTE ...]",
            "   or: norvia-probe [--help] [--force] [HEX_BYTE ...]      (with the Debian packages installed)",
            "",
            "Lists the Norvia UPS devices found on /dev/usb/hiddev0 (device-path text and serial) and checks",
            "that this user can open the node for reading and writing: without a message it is a health",
            "check, safe to run at any time. With a message of 1 to 63 hex bytes (for example: 01 02 0a) it",
            "opens the first UPS, sends the message, waits at most 400 ms for the answer row and prints it",
            "in hex. Before that it refuses to send while another process (a running service) has the node",
            "open, since each could take the other's answer; --force sends anyway. DIR is the folder",
            "holding libNorviaUsb.so (not needed with the Debian package). When no UPS is found or this",
            "user cannot use it, the probe says why, then what the machine shows and what to do.",
            "",
            "Exit status:",
            "  0  a UPS found (and, with a message, the exchange done)",
            "  1  the message was not written, or no row came within 400 ms",
            "  2  usage error, or the library cannot be loaded",
            "  3  no UPS attached (nothing usable at /dev/usb/hiddev0)",
            "  4  a UPS is there that this user cannot use (no permission, the open fails)",
            "  5  message refused: another process has the UPS's node open (stop it, or use --force)");

    private Probe() {
    }

    /**
     * Runs the probe on the process's standard streams and ends the process with its exit status.
     *
     * @param args the command line: nothing, {@code --help} (or {@code -h}), or the message's hex bytes,
     *        with {@code --force} anywhere among them
     */
    public static void main(String[] args) {
        System.exit(run(args, System.out, System.err));
    }

    /**
     * Runs the probe with these arguments, printing to the given streams. Blocks for one discovery and, given
     * a message, for the look through /proc and one exchange (at most 400 ms of waiting for the row, plus the
     * device's own calls). Runs the library's natives, so only one thread of the process may run it at a time.
     *
     * @param args the command line, as for {@link #main(String[])}
     * @param out where the findings, the row and the diagnosis go
     * @param err where usage errors, refusals and failures go
     * @return the exit status, one of the {@code EXIT_} constants
     */
    public static int run(String[] args, PrintStream out, PrintStream err) {
        byte[] message;
        List<String> rest = new ArrayList<>(Arrays.asList(args));
        boolean force = rest.removeIf(FORCE::equals);
        try {
            if (rest.size() == 1 && (rest.get(0).equals("--help") || rest.get(0).equals("-h"))) {
                out.println(USAGE);
                return EXIT_DONE;
            }
            message = parseMessage(rest.toArray(new String[0]));
        } catch (IllegalArgumentException error) {
            err.println("probe: " + error.getMessage());
            err.println(USAGE);
            return EXIT_USAGE;
        }

        List<NorviaUsb.Device> devices;
        UsbUps ups;
        try {
            devices = new NorviaUsb().discover();
            ups = new UsbUps();
        } catch (LinkageError error) {
            err.println("probe: " + Diagnosis.libraryNotLoadable(error) + ".");
            return EXIT_USAGE;
        }
        String nothingSent = message != null ? " Nothing sent." : "";

        if (devices.isEmpty())
            return cannotUse(NodeVerdict.look(false), nothingSent, out);
        out.println(devices.size() + " UPS found:");
        for (int i = 0; i < devices.size(); ++i) {
            out.println("  [" + i + "] path text: " + visible(devices.get(i).pathText));
            out.println("      serial:    " + visible(devices.get(i).serial));
        }
        if (!Diagnosis.openForReadingAndWriting(NODE).equals("opens"))
            return cannotUse(NodeVerdict.look(true), nothingSent, out);
        if (message == null)
            return EXIT_DONE;
        if (!mayGoOnBeside(force, out, err))
            return EXIT_BESIDE_ANOTHER;
        return exchange(ups, devices.get(0), message, out, err);
    }

    /**
     * Says why the UPS cannot be used, as the API's failed open says it, with the diagnosis: status 3 when no
     * UPS is there, 4 when one is there that cannot be used.
     */
    private static int cannotUse(NodeVerdict verdict, String nothingSent, PrintStream out) {
        out.println(verdict.headline() + nothingSent);
        printDiagnosis(out);
        return verdict.noUpsThere() ? EXIT_NO_UPS : EXIT_CANNOT_USE;
    }

    /**
     * False, after saying so, when another process has the node open and {@code --force} was not given. When
     * it found none, says also what it could not look at: the processes that may open the node but whose
     * open files this user may not see.
     */
    private static boolean mayGoOnBeside(boolean force, PrintStream out, PrintStream err) {
        NodeHolders look = NodeHolders.of(NODE);
        if (look.unknown != null)
            out.println("probe: cannot tell whether another process has " + NODE + " open: " + look.unknown + ".");
        if (look.holders.isEmpty()) {
            if (look.unseen > 0)
                out.println("probe: found no other process with " + NODE + " open, but could not look at the open"
                        + " files of " + look.unseen + " process" + (look.unseen == 1 ? "" : "es") + " that may"
                        + " open it (permission); run the probe as root to look at all.");
            return true;
        }
        if (force) {
            err.println("probe: --force: sending although another process has " + NODE + " open; its answers and"
                    + " the probe's may be swapped:");
            for (NodeHolders.Holder holder : look.holders)
                err.println("  " + holder);
            return true;
        }
        err.println("probe: refused to send: another process has " + NODE + " open. The kernel gives every answer"
                + " to every reader of the node, so each could take the other's answer:");
        for (NodeHolders.Holder holder : look.holders)
            err.println("  " + holder);
        err.println("Stop that process (for a service: sudo systemctl stop SERVICE) and run the probe again, or"
                + " send anyway with --force. Listing (the probe without a message) is safe beside it.");
        return false;
    }

    /** Opens the first device, sends the message, prints the answer row, closes the device. */
    private static int exchange(UsbUps ups, NorviaUsb.Device device, byte[] message, PrintStream out,
                                PrintStream err) {
        long handle = ups.create(device.pathText, device.serial);
        if (handle == 0) {
            err.println("probe: the library could not make a device object");
            return EXIT_CANNOT_USE;
        }
        if (!ups.openPowerDevice(handle))
            return cannotUse(NodeVerdict.look(true), " Nothing sent.", out);
        try {
            out.printf("Opened the first UPS: vendor 0x%04x, product 0x%04x%n", ups.getVendorID(handle) & 0xFFFF,
                    ups.getProductID(handle) & 0xFFFF);
            if (!ups.writeMultiByteMessage(handle, message)) {
                err.println("probe: the UPS did not take the message");
                return EXIT_NO_ROW;
            }
            out.println("Sent " + message.length + " byte" + (message.length == 1 ? "" : "s") + ": " + hex(message));
            ByteBuffer row = ups.readPolybeamRow(handle);
            if (row == null) {
                out.println("No row came within 400 ms.");
                return EXIT_NO_ROW;
            }
            byte[] bytes = new byte[row.capacity()];
            row.get(0, bytes);
            out.println("Answer row (" + bytes.length + " bytes):");
            for (int offset = 0; offset < bytes.length; offset += 16)
                out.printf("  %02x: %s%n", offset,
                        hex(Arrays.copyOfRange(bytes, offset, Math.min(offset + 16, bytes.length))));
            return EXIT_DONE;
        } finally {
            ups.closePowerDevice(handle);
        }
    }

    private static void printDiagnosis(PrintStream out) {
        out.println("What this machine shows:");
        for (String line : Diagnosis.lines())
            out.println(line);
    }

    /** The message bytes, or null when no argument was given. Arguments may hold several bytes. */
    static byte[] parseMessage(String[] args) {
        List<String> tokens = new ArrayList<>();
        for (String arg : args)
            for (String token : arg.trim().split("[\\s,]+"))
                if (!token.isEmpty())
                    tokens.add(token);
        if (tokens.isEmpty())
            return null;
        if (tokens.size() > MAX_MESSAGE_BYTES)
            throw new IllegalArgumentException("a message has 1 to 63 bytes, not " + tokens.size());
        byte[] message = new byte[tokens.size()];
        for (int i = 0; i < message.length; ++i) {
            String digits = tokens.get(i).toLowerCase().startsWith("0x") ? tokens.get(i).substring(2) : tokens.get(i);
            if (!digits.matches("[0-9a-fA-F]{1,2}"))
                throw new IllegalArgumentException("not a hex byte: " + tokens.get(i));
            message[i] = (byte) Integer.parseInt(digits, 16);
        }
        return message;
    }

    static String hex(byte[] bytes) {
        StringBuilder text = new StringBuilder();
        for (byte b : bytes)
            text.append(text.length() == 0 ? "" : " ").append(String.format("%02x", b & 0xFF));
        return text.toString();
    }

    /** The text with its control characters made visible: "\n" for a newline, "\xNN" for the others. */
    static String visible(String text) {
        StringBuilder shown = new StringBuilder();
        for (char c : text.toCharArray()) {
            if (c == '\n')
                shown.append("\\n");
            else if (c < 0x20 || c == 0x7F)
                shown.append(String.format("\\x%02x", (int) c));
            else
                shown.append(c);
        }
        return shown.toString();
    }
}
