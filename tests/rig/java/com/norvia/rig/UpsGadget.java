package com.norvia.rig;

import java.io.BufferedReader;
import java.io.FileOutputStream;
import java.io.FileReader;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.stream.Stream;

/**
 * The rig's UPS gadget (ups-gadget.c) as a test sees it: its answer function and its control
 * FIFOs, whose paths the guest's job passes as the system properties rig.control and rig.reply.
 */
final class UpsGadget {
    static final int VENDOR_ID = 0x0B2C;
    static final int PRODUCT_ID = 0x0001;
    static final String SERIAL = "NRV-RIG-0042";
    static final int DATA_LENGTH = 63;

    private final String control = System.getProperty("rig.control", "/run/ups-control");
    private final String reply = System.getProperty("rig.reply", "/run/ups-reply");
    private final Path node = Path.of(System.getProperty("rig.node", "/dev/usb/hiddev0"));

    /**
     * The gadget's answer to an output report whose 63 data bytes are {@code report}:
     * byte i is report[i] XOR (0xA5 + i).
     */
    static byte[] answer(byte[] report) {
        byte[] answer = new byte[DATA_LENGTH];
        for (int i = 0; i < DATA_LENGTH; ++i) {
            answer[i] = (byte) (report[i] ^ (0xA5 + i));
        }
        return answer;
    }

    /** Sends one command and returns the gadget's reply; fails unless the reply begins with "ok". */
    String command(String command) throws IOException {
        try (FileOutputStream out = new FileOutputStream(control)) {
            out.write((command + "\n").getBytes(StandardCharsets.US_ASCII));
        }
        // The gadget closes its end of the previous reply just after writing it: an open made before that
        // close meets that writer and then an end without a line. The next open waits for this reply.
        String answer = null;
        for (int attempt = 0; answer == null && attempt < 3; ++attempt) {
            try (BufferedReader in = new BufferedReader(new FileReader(reply, StandardCharsets.US_ASCII))) {
                answer = in.readLine();
            }
        }
        if (answer == null || !answer.startsWith("ok")) {
            throw new IOException("gadget command '" + command + "': " + answer);
        }
        return answer;
    }

    /** The number of output reports the gadget has received. */
    long reportsReceived() throws IOException {
        return count(command("reports"));
    }

    /** The number of answers the gadget has sent, each taken by the host's USB controller. */
    long answersSent() throws IOException {
        return count(command("answers"));
    }

    /**
     * Waits in the gadget until it has sent {@code count} answers in all; fails with the gadget's
     * word when limitMs pass first. Once an answer is sent its records are on every open
     * descriptor of the node.
     */
    void awaitAnswersSent(long count, int limitMs) throws IOException {
        command("await-answers " + count + " " + limitMs);
    }

    /** Waits in the gadget until no answer is held back or being sent; fails after limitMs. */
    void awaitNoAnswerWaiting(int limitMs) throws IOException {
        command("await-idle " + limitMs);
    }

    private static long count(String reply) {
        return Long.parseLong(reply.substring(3).trim());
    }

    /** Waits until the hiddev node is there; false after limitMs. */
    boolean awaitPlugged(long limitMs) throws Exception {
        return Await.until(() -> Files.exists(node), limitMs);
    }

    /**
     * Waits until the kernel has let go of the device; false after limitMs. The node goes before
     * the hiddev driver marks the device gone, and the USB device's entry in sysfs goes after it.
     */
    boolean awaitUnplugged(long limitMs) throws Exception {
        return Await.until(() -> !Files.exists(node) && !usbDevicePresent(), limitMs);
    }

    private static boolean usbDevicePresent() throws IOException {
        try (Stream<Path> devices = Files.list(Path.of("/sys/bus/usb/devices"))) {
            return devices.anyMatch(device -> vendorOf(device).equals(String.format("%04x", VENDOR_ID)));
        }
    }

    private static String vendorOf(Path usbDevice) {
        try {
            return Files.readString(usbDevice.resolve("idVendor")).trim();
        } catch (IOException gone) {
            return "";
        }
    }
}
