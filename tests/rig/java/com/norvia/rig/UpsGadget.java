package com.norvia.rig;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * The rig's UPS gadget (ups-gadget.c) as a test sees it: its answer function and its control
 * socket, whose path the guest's job passes as the system property rig.control. Like a real UPS
 * it sends reports of its own between its answers (every SPEAK_PERIOD_MS from its start).
 */
final class UpsGadget extends BusDevice {
    static final int VENDOR_ID = 0x0B2C;
    static final int PRODUCT_ID = 0x0001;
    static final String SERIAL = "NRV-RIG-0042";
    static final int DATA_LENGTH = 63;
    static final int REPORT_LENGTH = 64;
    /**
     * The gadget sends a report of its own (Battery System RemainingCapacity, one record of usage
     * 0x00850066 on every open descriptor) every this many milliseconds from its start.
     */
    static final int SPEAK_PERIOD_MS = 50;

    /** How long the gadget may take to reply beyond the time a command itself waits (an arm guest under
     *  emulation on a loaded machine took more than 10 s; a gadget that hangs still fails within this). */
    private static final long REPLY_LIMIT_MS = 30_000;

    private final Path control = Path.of(System.getProperty("rig.control", "/run/ups-control"));
    /** The UPS's hiddev node when the guest's job started the JVM: hiddev0, or hiddev1 behind another device. */
    static final Path START_NODE = Path.of(System.getProperty("rig.node", "/dev/usb/hiddev0"));

    UpsGadget() {
        super(VENDOR_ID);
    }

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

    /** Sends one command and returns the gadget's reply line; fails unless it begins with "ok". */
    String command(String command) throws IOException {
        return replyLine(command, exchange(command, 0));
    }

    /**
     * One connection: the command out, then everything the gadget sends until it closes. A
     * command that waits in the gadget up to waitMs gets that much longer.
     */
    private byte[] exchange(String command, long waitMs) throws IOException {
        long end = System.nanoTime() + (waitMs + REPLY_LIMIT_MS) * 1_000_000L;
        try (SocketChannel channel = SocketChannel.open(StandardProtocolFamily.UNIX);
                Selector selector = Selector.open()) {
            channel.connect(UnixDomainSocketAddress.of(control));
            ByteBuffer out = ByteBuffer.wrap((command + "\n").getBytes(StandardCharsets.US_ASCII));
            while (out.hasRemaining()) {
                channel.write(out);
            }
            channel.configureBlocking(false);
            channel.register(selector, SelectionKey.OP_READ);
            ByteArrayOutputStream reply = new ByteArrayOutputStream();
            ByteBuffer in = ByteBuffer.allocate(65536);
            for (;;) {
                long leftMs = (end - System.nanoTime()) / 1_000_000L;
                if (leftMs <= 0) {
                    throw new IOException("gadget command '" + command + "': no whole reply within "
                            + (waitMs + REPLY_LIMIT_MS) + " ms; so far: " + reply.size() + " bytes");
                }
                selector.select(leftMs);
                selector.selectedKeys().clear();
                in.clear();
                int n = channel.read(in);
                if (n < 0) {
                    return reply.toByteArray();
                }
                reply.write(in.array(), 0, n);
            }
        }
    }

    private static String replyLine(String command, byte[] reply) throws IOException {
        int end = 0;
        while (end < reply.length && reply[end] != '\n') {
            ++end;
        }
        String line = new String(reply, 0, end, StandardCharsets.US_ASCII);
        if (end == reply.length || !line.startsWith("ok")) {
            throw new IOException("gadget command '" + command + "': " + (end == reply.length ? "no reply line" : line));
        }
        return line;
    }

    /**
     * The output reports the gadget received from number {@code first} on (counting from 0, as
     * reportsReceived does): each the 63 data bytes the kernel sent.
     */
    List<byte[]> reportsReceivedSince(long first) throws IOException {
        String command = "received " + first;
        byte[] reply = exchange(command, 0);
        String line = replyLine(command, reply);
        long count = count(line);
        int at = line.length() + 1;
        if (reply.length - at != count * REPORT_LENGTH) {
            throw new IOException(command + ": " + line + " but " + (reply.length - at) + " bytes of reports");
        }
        List<byte[]> reports = new ArrayList<>();
        for (; at < reply.length; at += REPORT_LENGTH) {
            reports.add(Arrays.copyOfRange(reply, at + 1, at + REPORT_LENGTH));
        }
        return reports;
    }

    /** The number of output reports the gadget has received. */
    long reportsReceived() throws IOException {
        return count(command("reports"));
    }

    /**
     * The number of answers the gadget had begun to send when output report {@code report}
     * (counting from 0) arrived. An answer is begun before the host can have any of it, so an
     * answer the host had seen before it wrote a report is counted here.
     */
    long answersBegunBefore(long report) throws IOException {
        return count(command("answers-before " + report));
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
        String command = "await-answers " + count + " " + limitMs;
        replyLine(command, exchange(command, limitMs));
    }

    /** Waits in the gadget until no answer is held back or being sent; fails after limitMs. */
    void awaitNoAnswerWaiting(int limitMs) throws IOException {
        String command = "await-idle " + limitMs;
        replyLine(command, exchange(command, limitMs));
    }

    /**
     * Makes the gadget take no output report for stallMs from now: the kernel's HIDIOCSREPORT
     * then waits for the host's controller to hand the report over. Returns once no read of the
     * gadget's OUT endpoint is waiting.
     */
    void stallOutput(int stallMs) throws IOException {
        command("stall-out " + stallMs);
    }

    /**
     * Makes the gadget send a report of its own every periodMs on the interrupt IN endpoint, as
     * it does from its start every SPEAK_PERIOD_MS, between its answers.
     */
    void speakEvery(int periodMs) throws IOException {
        command("speak-every " + periodMs);
    }

    /** Makes the gadget send no more reports of its own on a timer. */
    void stopSpeaking() throws IOException {
        command("speak-stop");
    }

    /** The number of reports of its own the gadget has sent, each taken by the host's controller. */
    long spokenSent() throws IOException {
        return count(command("spoken"));
    }

    /** Waits in the gadget until it has sent {@code count} reports of its own in all; fails after limitMs. */
    void awaitSpokenSent(long count, int limitMs) throws IOException {
        String command = "await-spoken " + count + " " + limitMs;
        replyLine(command, exchange(command, limitMs));
    }

    private static long count(String reply) {
        return Long.parseLong(reply.substring(3).trim());
    }
}
