package com.norvia.tools;

import com.norvia.components.PolybeamSlave.protocols.usb.NorviaUsb;
import com.norvia.components.PolybeamSlave.protocols.usb.UsbUps;
import com.norvia.usb.Diagnosis;

import java.io.PrintStream;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * Command-line probe of a Norvia UPS through libNorviaUsb.so.
 *
 * <pre>
 * norvia-probe [--help] [HEX_BYTE ...]                      (installed from the Debian packages)
 * java -Djava.library.path=DIR -cp norvia-host.jar:norvia-probe.jar com.norvia.tools.Probe [--help] [HEX_BYTE ...]
 * </pre>
 *
 * DIR is the folder that holds libNorviaUsb.so; with the Debian package installed it can be left out. The
 * probe loads the library, runs one discovery and prints each UPS found (its device-path text and its
 * serial). Given a message as hex bytes (1 to 63 of them, e.g. {@code 01 02 0a}, or {@code "01 02 0a"} as one
 * argument), it also opens the first UPS, sends the message as one output report, waits for the answer row
 * (at most 400 ms) and prints its 64 bytes in hex. When it finds no UPS, or cannot open the one found, it
 * prints what the machine shows and what to do ({@link Diagnosis}).
 *
 * <p>Exit status: 0 when everything asked for was done, and also when no UPS is attached (it says so);
 * 1 when the UPS could not be opened or written, or no row came within 400 ms; 2 for a usage error or
 * when the library cannot be loaded. The diagnosis never changes the status.
 *
 * <p>The library writes a few progress lines of its own to standard output ("USING SELECT", lines of its
 * listening task); they may appear between the probe's lines.
 */
public final class Probe {
    private static final int MAX_MESSAGE_BYTES = 63;

    private static final String USAGE = String.join("\n",
            "Usage: java -Djava.library.path=DIR -cp norvia-host.jar:norvia-probe.jar com.norvia.tools.Probe"
                    + " [--help] [HEX_BYTE ...]",
            "   or: norvia-probe [--help] [HEX_BYTE ...]      (with the Debian packages installed)",
            "",
            "Lists the Norvia UPS devices found on /dev/usb/hiddev0 (device-path text and serial).",
            "With a message of 1 to 63 hex bytes (for example: 01 02 0a) it opens the first UPS,",
            "sends the message, waits at most 400 ms for the answer row and prints it in hex.",
            "DIR is the folder holding libNorviaUsb.so (not needed with the Debian package). The",
            "hiddev node must be readable and writable by the user that runs the probe. When no UPS",
            "is found or it cannot be opened, the probe prints what the machine shows.",
            "",
            "Exit status: 0 done (also when no UPS is attached), 1 open, write or answer failed,",
            "2 usage error or library not loadable.");

    private Probe() {
    }

    /**
     * Runs the probe on the process's standard streams and ends the process with its exit status.
     *
     * @param args the command line: nothing, {@code --help} (or {@code -h}), or the message's hex bytes
     */
    public static void main(String[] args) {
        System.exit(run(args, System.out, System.err));
    }

    /**
     * Runs the probe with these arguments, printing to the given streams. Blocks for one discovery and, given
     * a message, for one exchange (at most 400 ms of waiting for the row, plus the device's own calls). Runs
     * the library's natives, so only one thread of the process may run it at a time.
     *
     * @param args the command line, as for {@link #main(String[])}
     * @param out where the findings, the row and the diagnosis go
     * @param err where usage errors and failures go
     * @return the exit status: 0, 1 or 2, as described for the class
     */
    public static int run(String[] args, PrintStream out, PrintStream err) {
        byte[] message;
        try {
            if (args.length == 1 && (args[0].equals("--help") || args[0].equals("-h"))) {
                out.println(USAGE);
                return 0;
            }
            message = parseMessage(args);
        } catch (IllegalArgumentException error) {
            err.println("probe: " + error.getMessage());
            err.println(USAGE);
            return 2;
        }

        List<NorviaUsb.Device> devices;
        UsbUps ups;
        try {
            devices = new NorviaUsb().discover();
            ups = new UsbUps();
        } catch (LinkageError error) {
            err.println("probe: cannot load libNorviaUsb.so (" + error + "); pass its folder with"
                    + " -Djava.library.path=DIR");
            return 2;
        }

        if (devices.isEmpty()) {
            out.println("No UPS found: no Norvia device (USB vendor 0x0b2c) on /dev/usb/hiddev0."
                    + (message != null ? " Nothing sent." : ""));
            printDiagnosis(out);
            return 0;
        }
        out.println(devices.size() + " UPS found:");
        for (int i = 0; i < devices.size(); ++i) {
            out.println("  [" + i + "] path text: " + visible(devices.get(i).pathText));
            out.println("      serial:    " + visible(devices.get(i).serial));
        }
        if (message == null)
            return 0;
        return exchange(ups, devices.get(0), message, out, err);
    }

    /** Opens the first device, sends the message, prints the answer row, closes the device. */
    private static int exchange(UsbUps ups, NorviaUsb.Device device, byte[] message, PrintStream out,
                                PrintStream err) {
        long handle = ups.create(device.pathText, device.serial);
        if (handle == 0) {
            err.println("probe: the library could not make a device object");
            return 1;
        }
        if (!ups.openPowerDevice(handle)) {
            err.println("probe: cannot open the UPS. Is its hiddev node (/dev/usb/hiddev0) readable and writable"
                    + " by this user?");
            printDiagnosis(out);
            return 1;
        }
        try {
            out.printf("Opened the first UPS: vendor 0x%04x, product 0x%04x%n", ups.getVendorID(handle) & 0xFFFF,
                    ups.getProductID(handle) & 0xFFFF);
            if (!ups.writeMultiByteMessage(handle, message)) {
                err.println("probe: the UPS did not take the message");
                return 1;
            }
            out.println("Sent " + message.length + " byte" + (message.length == 1 ? "" : "s") + ": " + hex(message));
            ByteBuffer row = ups.readPolybeamRow(handle);
            if (row == null) {
                out.println("No row came within 400 ms.");
                return 1;
            }
            byte[] bytes = new byte[row.capacity()];
            row.get(0, bytes);
            out.println("Answer row (" + bytes.length + " bytes):");
            for (int offset = 0; offset < bytes.length; offset += 16)
                out.printf("  %02x: %s%n", offset,
                        hex(Arrays.copyOfRange(bytes, offset, Math.min(offset + 16, bytes.length))));
            return 0;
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
