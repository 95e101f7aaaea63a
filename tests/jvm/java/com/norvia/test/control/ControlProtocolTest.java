package com.norvia.test.control;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.norvia.usb.testing.EmulatedUps;
import com.norvia.usb.testing.EmulatedUpsException;

import java.io.IOException;
import java.net.SocketException;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.stream.Stream;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * norvia-emulate's control socket as a peer sees it: its replies to commands it does not take, and how it
 * copes with a peer that sends too much, opens too many connections, or leaves without reading. After each,
 * the channel still serves.
 */
class ControlProtocolTest {
    private static final Duration DEADLINE = Duration.ofSeconds(5);
    private final EmulatedUps emulated = EmulatedUps.fromEnvironment();

    /** A raw connection to the socket; reads block, every test runs under a deadline. */
    private SocketChannel connect() throws IOException {
        SocketChannel channel = SocketChannel.open(StandardProtocolFamily.UNIX);
        channel.connect(UnixDomainSocketAddress.of(emulated.socket()));
        return channel;
    }

    private static void send(SocketChannel channel, byte[] bytes) throws IOException {
        ByteBuffer buffer = ByteBuffer.wrap(bytes);
        while (buffer.hasRemaining())
            channel.write(buffer);
    }

    /**
     * The next reply line, or null when the socket closed the connection first (an end, or a reset when the
     * socket closed with bytes of this peer unread).
     */
    private static String readLine(SocketChannel channel) throws IOException {
        StringBuilder line = new StringBuilder();
        ByteBuffer one = ByteBuffer.allocate(1);
        while (true) {
            one.clear();
            int count;
            try {
                count = channel.read(one);
            } catch (SocketException reset) {
                if (!"Connection reset".equals(reset.getMessage()))
                    throw reset;
                count = -1;
            }
            if (count < 0)
                return line.length() == 0 ? null : "unended: " + line;
            char c = (char) (one.get(0) & 0xff);
            if (c == '\n')
                return line.toString();
            line.append(c);
        }
    }

    private static void within(Executable body) {
        assertTimeoutPreemptively(DEADLINE, body::run, "the control socket did not answer within 5 s");
    }

    private interface Executable {
        void run() throws Exception;
    }

    /** The channel still serves: the count of reports comes. */
    private void stillServes() throws EmulatedUpsException {
        assertTrue(emulated.outputReports() >= 0);
    }

    @ParameterizedTest(name = "\"{0}\"")
    @CsvSource(delimiter = '|', value = {
        "bogus|unknown command \"bogus\"; the commands are unplug, replug, delay MS, silent, answer, reports, speak-every MS, speak-stop, speak N, spoken, status, reset, node, mode OCTAL, devices, plug ITEM, on DEVICE COMMAND",
        "''|empty line; the commands are unplug, replug, delay MS, silent, answer, reports, speak-every MS, speak-stop, speak N, spoken, status, reset, node, mode OCTAL, devices, plug ITEM, on DEVICE COMMAND",
        "delay|delay takes one argument",
        "delay 1 2|delay takes one argument",
        "delay -5|delay takes a whole number of milliseconds from 0 to 3600000, not \"-5\"",
        "delay 3600001|delay takes a whole number of milliseconds from 0 to 3600000, not \"3600001\"",
        "delay 99999999999999999999999|delay takes a whole number of milliseconds from 0 to 3600000, not \"99999999999999999999999\"",
        "delay soon|delay takes a whole number of milliseconds from 0 to 3600000, not \"soon\"",
        "silent please|silent takes no argument",
        "reports 3|reports takes no argument",
        "speak-every|speak-every takes one argument",
        "speak-every -1|speak-every takes a whole number of milliseconds from 0 to 3600000, not \"-1\"",
        "speak-every 3600001|speak-every takes a whole number of milliseconds from 0 to 3600000, not \"3600001\"",
        "speak-every 5ms|speak-every takes a whole number of milliseconds from 0 to 3600000, not \"5ms\"",
        "speak-stop now|speak-stop takes no argument",
        "speak|speak takes one argument",
        "speak 0|speak takes a whole number of reports from 1 to 4096, not \"0\"",
        "speak 4097|speak takes a whole number of reports from 1 to 4096, not \"4097\"",
        "speak +3|speak takes a whole number of reports from 1 to 4096, not \"+3\"",
        "spoken 1|spoken takes no argument",
        "status now|status takes no argument",
        "reset all|reset takes no argument",
    })
    void aCommandItDoesNotTakeIsAnErrorThatSaysWhy(String command, String reason) {
        within(() -> {
            EmulatedUpsException refused = assertThrows(EmulatedUpsException.class, () -> emulated.send(command));
            assertEquals("norvia-emulate refused \"" + command + "\": " + reason, refused.getMessage());
        });
    }

    @Test
    void oneConnectionCarriesManyLinesEachWithItsReplyInOrder() throws Exception {
        within(() -> {
            try (SocketChannel channel = connect()) {
                send(channel, "reports\nbogus\r\ndelay 0\nanswer\n".getBytes(StandardCharsets.US_ASCII));
                assertTrue(readLine(channel).matches("ok [0-9]+"));
                assertTrue(readLine(channel).startsWith("error unknown command \"bogus\""));
                assertEquals("ok delay 0", readLine(channel));
                assertEquals("ok answering", readLine(channel));
            }
        });
    }

    @Test
    void bytesThatAreNoTextAreQuotedPrintably() throws Exception {
        within(() -> {
            try (SocketChannel channel = connect()) {
                send(channel, new byte[] {'x', 0, 1, (byte) 0xff, 'y', '\n'});
                assertEquals("error unknown command \"x???y\"; the commands are unplug, replug, delay MS, silent,"
                        + " answer, reports, speak-every MS, speak-stop, speak N, spoken, status, reset, node, mode OCTAL, devices,"
                        + " plug ITEM, on DEVICE COMMAND", readLine(channel));
            }
            stillServes();
        });
    }

    /** Bytes 'a', the last one a newline when the line is ended. */
    private static byte[] line(int length, boolean ended) {
        byte[] line = new byte[length];
        Arrays.fill(line, (byte) 'a');
        if (ended && length > 0)
            line[length - 1] = '\n';
        return line;
    }

    /**
     * Sends what the socket takes: the bytes end early when it closes the connection while they go (a
     * broken pipe, or a reset when it closed with bytes of this peer unread). What it sent before its close
     * is still there to read.
     */
    private static void sendUntilClosed(SocketChannel channel, byte[] bytes) throws IOException {
        try {
            send(channel, bytes);
        } catch (IOException closed) {
            if (!List.of("Broken pipe", "Connection reset by peer").contains(closed.getMessage()))
                throw closed;
        }
    }

    /** The last case writes into the connection as the socket closes it, the window of the second. */
    static Stream<Arguments> tooLongLines() {
        return Stream.of(
                Arguments.of("300 bytes, ended", line(300, true), 0),
                Arguments.of("100000 bytes not ended (the socket may close the connection while they go)",
                        line(100_000, false), 0),
                Arguments.of("300 bytes not ended, and 100000 more once the refusal is read", line(300, false),
                        100_000));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("tooLongLines")
    void aLineTooLongIsRefusedAndItsConnectionClosed(String situation, byte[] line, int moreAfterTheReply)
            throws Exception {
        within(() -> {
            try (SocketChannel channel = connect()) {
                sendUntilClosed(channel, line);
                assertEquals("error a line has at most 256 bytes", readLine(channel));
                sendUntilClosed(channel, line(moreAfterTheReply, false));
                assertEquals(null, readLine(channel), "the connection stayed open");
            }
            stillServes();
        });
    }

    @Test
    void sixteenConnectionsAtOnceAndTheNextOneIsRefused() throws Exception {
        within(() -> {
            List<SocketChannel> open = new ArrayList<>();
            try {
                for (int i = 0; i < 16; ++i) {
                    open.add(connect());
                    send(open.get(i), "reports\n".getBytes(StandardCharsets.US_ASCII));
                    assertTrue(readLine(open.get(i)).startsWith("ok "));  // each one is served before the next
                }
                try (SocketChannel seventeenth = connect()) {
                    assertEquals("error 16 connections are open already", readLine(seventeenth));
                    assertEquals(null, readLine(seventeenth));
                }
            } finally {
                for (SocketChannel channel : open)
                    channel.close();
            }
            // The closed ones are taken out as the socket learns of their end: a new call gets through.
            while (true) {
                try {
                    stillServes();
                    break;
                } catch (EmulatedUpsException refused) {
                    assertTrue(refused.getMessage().contains("16 connections are open already"), refused.getMessage());
                }
            }
        });
    }

    @Test
    void aPeerThatLeavesWithoutReadingOrMidLineHarmsNothing() throws Exception {
        within(() -> {
            try (SocketChannel channel = connect()) {
                send(channel, "reports\nreports\nrepo".getBytes(StandardCharsets.US_ASCII));
            }
            connect().close();
            stillServes();
        });
    }
}
