package com.norvia.tools;

import com.norvia.components.PolybeamSlave.protocols.usb.UsbUps;
import com.norvia.usb.Diagnosis;
import com.norvia.usb.FoundUps;
import com.norvia.usb.NodeVerdict;
import com.norvia.usb.UpsException;
import com.norvia.usb.UpsException.Reason;

import java.io.PrintStream;
import java.nio.ByteBuffer;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collection;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;

/**
 * Command-line probe of a Norvia UPS through libNorviaUsb.so.
 *
 * <pre>
 * norvia-probe [--help] [--force] [--serial S] [HEX_BYTE ...]
 * java [-Djava.library.path=DIR] -jar /usr/share/java/norvia-probe.jar [--help] [--force] [--serial S] [HEX_BYTE ...]
 * </pre>
 *
 * The command {@code norvia-probe} (package norvia-probe) runs the second line, over the jars in
 * {@code /usr/share/java} (the probe's manifest names {@code norvia-usb.jar} beside it) and the library in
 * Debian's JVMs' default library path. DIR is a folder that holds another libNorviaUsb.so. The probe loads
 * the library, runs one discovery (every {@code /dev/usb/hiddevN}, in number order) and prints each UPS found
 * with its node, its device-path text and its serial, after checking that this user can open each node for
 * reading and writing; it also names every other node where a UPS is (or may be) that cannot be used. Given a
 * message as hex bytes (1 to 63 of them, e.g. {@code 01 02 0a}, or {@code "01 02 0a"} as one argument), it
 * also opens the first UPS found, or the one whose serial {@code --serial S} names (when several UPSes have
 * that serial, the first of them, in node order, and it says so), sends the message as one output report,
 * waits for the answer row (at most 400 ms) and prints its 64 bytes in hex. Before it opens the UPS for a
 * message it looks for other processes that have its node open ({@link NodeHolders}): the kernel gives every
 * record to every descriptor of the node, so an exchange beside another reader can give each the other's
 * answer. It then refuses to send, unless given {@code --force}. Without a message it never refuses: listing
 * is safe at any time. When it finds no UPS, or cannot use one there, it prints the {@link NodeVerdict}'s
 * headline (the first line of the API's exception for the same case), then what the machine shows and what
 * to do ({@link Diagnosis}).
 *
 * <p>Exit status (the same table is in {@code --help} and the man page norvia-probe(1)):
 * {@value #EXIT_DONE} a UPS found and, with a message, the exchange done; {@value #EXIT_NO_ROW} the message
 * was not written, or no row came within 400 ms; {@value #EXIT_USAGE} a usage error, or the library cannot be
 * loaded; {@value #EXIT_NO_UPS} no UPS at any hiddev node, or none with the serial named (the verdict
 * {@code NO_UPS} or {@code OTHER_VENDOR}); {@value #EXIT_CANNOT_USE} a UPS is there but this user cannot use
 * it, the one chosen or every one ({@code NO_PERMISSION} or {@code OPEN_FAILED}); {@value #EXIT_BESIDE_ANOTHER}
 * a message refused because another process has the node open; {@value #EXIT_ONE_UNUSABLE} without a
 * message, the UPS checked can be used but another UPS there cannot (with a message the exchange's status
 * holds, and the others' problems are printed all the same).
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
    /** No UPS at any hiddev node (nothing there, nothing usable, other vendors' devices), or none with the serial. */
    public static final int EXIT_NO_UPS = 3;
    /** A UPS is there but this user cannot use it: the one chosen, or every one. */
    public static final int EXIT_CANNOT_USE = 4;
    /** A message refused because another process has the UPS's node open. */
    public static final int EXIT_BESIDE_ANOTHER = 5;
    /** Without a message: the UPS checked (the first, or the one named) can be used, another UPS there cannot. */
    public static final int EXIT_ONE_UNUSABLE = 6;

    private static final int MAX_MESSAGE_BYTES = 63;
    private static final String FORCE = "--force";
    private static final String SERIAL = "--serial";

    private static final String USAGE = String.join("\n",
            "Usage: norvia-probe [--help] [--force] [--serial S] [HEX_BYTE ...]",
            "   or: java [-Djava.library.path=DIR] -jar /usr/share/java/norvia-probe.jar"
                    + " [--help] [--force] [--serial S] [HEX_BYTE ...]",
            "",
            "Lists every Norvia UPS found on the hiddev nodes /dev/usb/hiddevN (its node, device-path text",
            "and serial) and checks that this user can open each for reading and writing: without a message",
            "it is a health check, safe to run at any time. With a message of 1 to 63 hex bytes (for example:",
            "01 02 0a) it opens the first UPS found, or the one whose serial --serial S names (the first of",
            "them in node order when several share it), sends the message, waits at most 400 ms for the",
            "answer row and prints it in hex. Before that it refuses to send while another process (a running",
            "service) has the UPS's node open, since each could take the other's answer; --force sends anyway.",
            "When no UPS is found or this user cannot use one, the probe says why, then what the machine",
            "shows and what to do. norvia-probe runs the second form over the packages' jars and library;",
            "DIR names another folder holding libNorviaUsb.so.",
            "",
            "Exit status:",
            "  0  a UPS found (and, with a message, the exchange done)",
            "  1  the message was not written, or no row came within 400 ms",
            "  2  usage error, or the library cannot be loaded",
            "  3  no UPS attached (nothing usable at any /dev/usb/hiddevN), or none with the serial named",
            "  4  a UPS is there that this user cannot use (no permission, the open fails): the one chosen,",
            "     or every one found",
            "  5  message refused: another process has the UPS's node open (stop it, or use --force)",
            "  6  without a message: the UPS checked can be used, but another UPS there cannot");

    private Probe() {
    }

    /**
     * Runs the probe on the process's standard streams and ends the process with its exit status.
     *
     * @param args the command line: nothing, {@code --help} (or {@code -h}), or the message's hex bytes,
     *        with {@code --force} and {@code --serial S} anywhere among them
     */
    public static void main(String[] args) {
        System.exit(run(args, System.out, System.err));
    }

    /** What the command line asks for: the usage, or a listing and perhaps an exchange. */
    private record Request(boolean help, byte[] message, boolean force, String serial) {
    }

    /**
     * Runs the probe with these arguments, printing to the given streams. Blocks for one discovery, one look at
     * each hiddev node and, given a message, for the look through /proc and one exchange (at most 400 ms of
     * waiting for the row, plus the device's own calls). Runs the library's natives, so only one thread of the
     * process may run it at a time.
     *
     * @param args the command line, as for {@link #main(String[])}
     * @param out where the findings, the row and the diagnosis go
     * @param err where usage errors, refusals, failures and warnings go
     * @return the exit status, one of the {@code EXIT_} constants
     */
    public static int run(String[] args, PrintStream out, PrintStream err) {
        Request request;
        try {
            request = parse(args);
        } catch (IllegalArgumentException error) {
            err.println("probe: " + error.getMessage());
            err.println(USAGE);
            return EXIT_USAGE;
        }
        if (request.help()) {
            out.println(USAGE);
            return EXIT_DONE;
        }

        List<FoundUps> found;
        UsbUps ups;
        try {
            found = FoundUps.discover();
            ups = new UsbUps();
        } catch (UpsException error) {
            err.println("probe: " + error.getMessage() + ".");
            return EXIT_USAGE;
        } catch (LinkageError error) {
            err.println("probe: " + Diagnosis.libraryNotLoadable(error) + ".");
            return EXIT_USAGE;
        }
        String nothingSent = request.message() != null ? " Nothing sent." : "";

        if (found.isEmpty())
            return cannotUse(NodeVerdict.lookAtEveryNode(), nothingSent, out);
        out.println(found.size() + " UPS found:");
        for (int i = 0; i < found.size(); ++i) {
            out.println("  [" + i + "] node:      " + found.get(i).node());
            out.println("      path text: " + visible(found.get(i).pathText()));
            out.println("      serial:    " + visible(found.get(i).serial()));
        }
        List<Path> unlisted = new ArrayList<>();
        Map<Path, NodeVerdict> unusable = unusableNodes(found, unlisted);
        if (!unlisted.isEmpty())
            out.println("  (the discovery reports at most " + FoundUps.MOST + " UPSes: more usable ones are at "
                    + String.join(", ", unlisted.stream().map(Path::toString).toList()) + ")");

        FoundUps chosen = request.serial() == null ? found.get(0) : withSerial(request.serial(), found, err);
        if (chosen == null)
            return noneWithSerial(request.serial(), found, unusable, nothingSent, out);
        NodeVerdict chosenVerdict = unusable.get(chosen.node());
        if (chosenVerdict != null) {
            unusable.remove(chosen.node());
            return cannotUse(chosenVerdict, nothingSent, unusable.values(), out);
        }
        if (!unusable.isEmpty()) {
            printHeadlines(unusable.values(), out);
            printDiagnosis(out);
        }
        if (request.message() == null)
            return unusable.isEmpty() ? EXIT_DONE : EXIT_ONE_UNUSABLE;
        if (!mayGoOnBeside(chosen.node(), request.force(), err))
            return EXIT_BESIDE_ANOTHER;
        return exchange(ups, chosen, chosen == found.get(0), request.message(), out, err);
    }

    /**
     * The nodes where a UPS is, or may be, that this process cannot use, in number order, each with its
     * verdict: those of the UPSes found that do not open now, and every other node whose look finds a UPS
     * there that cannot be used (a node of another vendor's device is not opened). When the discovery
     * reported as many UPSes as it can, a node of a Norvia UPS beyond them that opens is no unusable one: it
     * goes to {@code unlisted}.
     */
    private static Map<Path, NodeVerdict> unusableNodes(List<FoundUps> found, List<Path> unlisted) {
        Map<Path, NodeVerdict> unusable = new LinkedHashMap<>();
        Set<Path> foundNodes = new HashSet<>();
        for (FoundUps ups : found)
            foundNodes.add(ups.node());
        List<Path> listed = Diagnosis.hiddevNodes();
        List<Path> nodes = listed == null ? new ArrayList<>() : new ArrayList<>(listed);
        for (Path node : foundNodes)
            if (!nodes.contains(node))
                nodes.add(node);
        for (Path node : nodes) {
            boolean discovered = foundNodes.contains(node);
            if (discovered && Diagnosis.openForReadingAndWriting(node).equals("opens"))
                continue;
            NodeVerdict verdict = NodeVerdict.look(node, discovered);
            if (!discovered && found.size() >= FoundUps.MOST && verdict.reason() == Reason.OPEN_FAILED
                    && Integer.valueOf(Diagnosis.NORVIA_VENDOR).equals(Diagnosis.sysfsVendor(name(node)))
                    && Diagnosis.openForReadingAndWriting(node).equals("opens"))
                unlisted.add(node);
            else if (discovered || !verdict.noUpsThere())
                unusable.put(node, verdict);
        }
        return unusable;
    }

    private static String name(Path node) {
        return String.valueOf(node.getFileName());
    }

    /**
     * The first UPS found with that serial, in node order, or null when none has it. When several have it,
     * says so on {@code err}.
     */
    private static FoundUps withSerial(String serial, List<FoundUps> found, PrintStream err) {
        List<FoundUps> named = new ArrayList<>();
        for (FoundUps candidate : found)
            if (candidate.serial().equals(serial))
                named.add(candidate);
        if (named.size() > 1) {
            List<String> nodes = new ArrayList<>();
            for (FoundUps same : named)
                nodes.add(same.node().toString());
            err.println("probe: " + named.size() + " UPSes have the serial " + visible(serial) + " ("
                    + String.join(", ", nodes) + "): using the first, at " + named.get(0).node() + ".");
        }
        return named.isEmpty() ? null : named.get(0);
    }

    /** No UPS found has the serial: status 3, or 4 when a UPS there could not be looked at. */
    private static int noneWithSerial(String serial, List<FoundUps> found, Map<Path, NodeVerdict> unusable,
                                      String nothingSent, PrintStream out) {
        List<String> serials = new ArrayList<>();
        for (FoundUps ups : found)
            serials.add(visible(ups.serial()) + " at " + ups.node());
        out.println("No UPS found with the serial " + visible(serial) + ": the UPSes found are "
                + String.join(", ", serials) + "." + nothingSent);
        if (unusable.isEmpty())
            return EXIT_NO_UPS;
        printHeadlines(unusable.values(), out);
        printDiagnosis(out);
        return EXIT_CANNOT_USE;
    }

    private static void printHeadlines(Collection<NodeVerdict> verdicts, PrintStream out) {
        for (NodeVerdict verdict : verdicts)
            out.println(verdict.headline());
    }

    /**
     * Says why the UPS cannot be used, as the API's failed open says it, with the diagnosis: status 3 when no
     * UPS is there, 4 when one is there that cannot be used.
     */
    private static int cannotUse(NodeVerdict verdict, String nothingSent, PrintStream out) {
        return cannotUse(verdict, nothingSent, List.of(), out);
    }

    /** The same, and then the verdicts of the other UPSes that cannot be used. */
    private static int cannotUse(NodeVerdict verdict, String nothingSent, Collection<NodeVerdict> others,
                                 PrintStream out) {
        out.println(verdict.headline() + nothingSent);
        printHeadlines(others, out);
        printDiagnosis(out);
        return verdict.noUpsThere() ? EXIT_NO_UPS : EXIT_CANNOT_USE;
    }

    /**
     * False, after saying so, when another process has the node open and {@code --force} was not given. When
     * it found none and would send, it warns on {@code err} of what it could not look at (the processes that
     * may open the node but whose open files this user may not see), since one of them could hold the node;
     * with {@code --force} the probe sends whatever the look finds, so nothing it could not see is worth a line.
     */
    private static boolean mayGoOnBeside(Path node, boolean force, PrintStream err) {
        NodeHolders look = NodeHolders.of(node);
        if (look.holders.isEmpty()) {
            if (force)
                return true;
            if (look.unknown != null)
                err.println("probe: cannot tell whether another process has " + node + " open: " + look.unknown + ".");
            if (look.unseen > 0)
                err.println("probe: found no other process with " + node + " open, but could not look at the open"
                        + " files of " + look.unseen + " process" + (look.unseen == 1 ? "" : "es") + " that may"
                        + " open it (permission); run the probe as root to look at all.");
            return true;
        }
        if (force) {
            err.println("probe: --force: sending although another process has " + node + " open; its answers and"
                    + " the probe's may be swapped:");
            for (NodeHolders.Holder holder : look.holders)
                err.println("  " + holder);
            return true;
        }
        err.println("probe: refused to send: another process has " + node + " open. The kernel gives every answer"
                + " to every reader of the node, so each could take the other's answer:");
        for (NodeHolders.Holder holder : look.holders)
            err.println("  " + holder);
        err.println("Stop that process (for a service: sudo systemctl stop SERVICE) and run the probe again, or"
                + " send anyway with --force. Listing (the probe without a message) is safe beside it.");
        return false;
    }

    /** Opens the chosen UPS, sends the message, prints the answer row, closes the device. */
    private static int exchange(UsbUps ups, FoundUps chosen, boolean first, byte[] message, PrintStream out,
                                PrintStream err) {
        long handle = ups.create(chosen.pathText(), chosen.serial());
        if (handle == 0) {
            err.println("probe: the library could not make a device object");
            return EXIT_CANNOT_USE;
        }
        if (!open(ups, handle, chosen, first))
            return cannotUse(NodeVerdict.look(chosen.node(), true), " Nothing sent.", out);
        try {
            // Each line goes out in one piece (println of one string; printf writes piece by piece), so that
            // the library's own lines, written from its listening task meanwhile, never cut one.
            out.println(String.format("Opened the UPS at %s: vendor 0x%04x, product 0x%04x", chosen.node(),
                    ups.getVendorID(handle) & 0xFFFF, ups.getProductID(handle) & 0xFFFF));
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
                out.println(String.format("  %02x: %s", offset,
                        hex(Arrays.copyOfRange(bytes, offset, Math.min(offset + 16, bytes.length)))));
            return EXIT_DONE;
        } finally {
            ups.closePowerDevice(handle);
        }
    }

    /**
     * Opens the object on the chosen UPS: the host classes' open takes the first UPS of the discovery; any
     * other is opened at its own node.
     */
    private static boolean open(UsbUps ups, long handle, FoundUps chosen, boolean first) {
        return first ? ups.openPowerDevice(handle) : chosen.openOn(ups, handle);
    }

    private static void printDiagnosis(PrintStream out) {
        out.println("What this machine shows:");
        for (String line : Diagnosis.lines())
            out.println(line);
    }

    /**
     * The request of a command line: {@code --force} and {@code --serial S} (or {@code --serial=S}) anywhere,
     * {@code --help} (or {@code -h}) alone beside them, else the message's bytes.
     */
    static Request parse(String[] args) {
        List<String> rest = new ArrayList<>();
        boolean force = false;
        String serial = null;
        for (int i = 0; i < args.length; ++i) {
            String arg = args[i];
            String value = null;
            if (arg.equals(FORCE)) {
                force = true;
                continue;
            }
            if (arg.equals(SERIAL)) {
                if (i + 1 == args.length)
                    throw new IllegalArgumentException(SERIAL + " needs a serial");
                value = args[++i];
            } else if (arg.startsWith(SERIAL + "=")) {
                value = arg.substring(SERIAL.length() + 1);
            } else {
                rest.add(arg);
                continue;
            }
            if (serial != null)
                throw new IllegalArgumentException(SERIAL + " given twice");
            serial = value;
        }
        if (rest.size() == 1 && (rest.get(0).equals("--help") || rest.get(0).equals("-h")))
            return new Request(true, null, force, serial);
        return new Request(false, parseMessage(rest.toArray(new String[0])), force, serial);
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
