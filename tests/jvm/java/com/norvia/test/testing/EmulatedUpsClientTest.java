package com.norvia.test.testing;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.norvia.usb.testing.EmulatedUps;
import com.norvia.usb.testing.EmulatedUps.Device;
import com.norvia.usb.testing.EmulatedUpsException;

import java.io.IOException;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.List;
import java.util.Optional;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;

/**
 * The client of norvia-emulate's control socket in a JVM that norvia-emulate does not run: what it says
 * without the environment variable, and what it sends and makes of the replies of a socket played by the
 * test (errors, replies that are not the protocol's, a socket that never answers).
 */
class EmulatedUpsClientTest {
    private static final Duration DEADLINE = Duration.ofSeconds(5);
    private Path folder;
    private Path socketPath;
    private ServerSocketChannel server;

    @BeforeEach
    void listen() throws IOException {
        folder = Files.createTempDirectory("norvia-client-test");
        socketPath = folder.resolve("control");
        server = ServerSocketChannel.open(StandardProtocolFamily.UNIX);
        server.bind(UnixDomainSocketAddress.of(socketPath));
    }

    @AfterEach
    void stop() throws IOException {
        server.close();
        Files.deleteIfExists(socketPath);
        Files.delete(folder);
    }

    /**
     * Plays norvia-emulate for one connection: reads the command line, then writes the reply (null: writes
     * nothing and holds the connection until the client leaves). Gives the command line it read.
     */
    private CompletableFuture<String> answerOnce(String reply) {
        return CompletableFuture.supplyAsync(() -> {
            try (SocketChannel peer = server.accept()) {
                StringBuilder line = new StringBuilder();
                ByteBuffer one = ByteBuffer.allocate(1);
                while (peer.read(one.clear()) > 0 && one.get(0) != '\n')
                    line.append((char) one.get(0));
                if (reply != null)
                    peer.write(ByteBuffer.wrap(reply.getBytes(StandardCharsets.US_ASCII)));
                else
                    while (peer.read(one.clear()) >= 0) {
                    }
                return line.toString();
            } catch (IOException failure) {
                throw new IllegalStateException(failure);
            }
        });
    }

    private static void within(Executable body) {
        assertTimeoutPreemptively(DEADLINE, body, "the call did not return within 5 s");
    }

    private static String sent(CompletableFuture<String> peer) throws Exception {
        return peer.get(DEADLINE.toMillis(), TimeUnit.MILLISECONDS);
    }

    @Test
    void withoutNorviaEmulateTheVariableIsMissingAndSaysSo() {
        assertEquals(null, System.getenv(EmulatedUps.CONTROL_VARIABLE), "this test runs without norvia-emulate");
        assertFalse(EmulatedUps.isAvailable());
        IllegalStateException missing = assertThrows(IllegalStateException.class, EmulatedUps::fromEnvironment);
        assertTrue(missing.getMessage().startsWith("NORVIA_EMULATE_CONTROL is not set: this process does not run"
                + " under norvia-emulate"), missing.getMessage());
    }

    @Test
    void eachCallSendsItsCommandLineAndGivesTheReply() throws Exception {
        EmulatedUps emulated = EmulatedUps.at(socketPath);
        within(() -> {
            CompletableFuture<String> peer = answerOnce("ok unplugged\n");
            emulated.unplug();
            assertEquals("unplug", sent(peer));
            peer = answerOnce("ok plugged in\n");
            emulated.replug();
            assertEquals("replug", sent(peer));
            peer = answerOnce("ok delay 1250\n");
            emulated.setDelay(Duration.ofMillis(1250));
            assertEquals("delay 1250", sent(peer));
            peer = answerOnce("ok silent\n");
            emulated.setSilent(true);
            assertEquals("silent", sent(peer));
            peer = answerOnce("ok answering\n");
            emulated.setSilent(false);
            assertEquals("answer", sent(peer));
            peer = answerOnce("ok 42\n");
            assertEquals(42, emulated.outputReports());
            assertEquals("reports", sent(peer));
            peer = answerOnce("ok speaking every 250 ms\n");
            emulated.speakEvery(Duration.ofMillis(250));
            assertEquals("speak-every 250", sent(peer));
            peer = answerOnce("ok not speaking\n");
            emulated.stopSpeaking();
            assertEquals("speak-stop", sent(peer));
            peer = answerOnce("ok spoke 12\n");
            emulated.speak(12);
            assertEquals("speak 12", sent(peer));
            peer = answerOnce("ok 5000000000\n");
            assertEquals(5_000_000_000L, emulated.reportsSpoken());
            assertEquals("spoken", sent(peer));
            peer = answerOnce("ok reset\n");
            emulated.reset();
            assertEquals("reset", sent(peer));
        });
    }

    @Test
    void repliesThatAreErrorsOrNotTheProtocolsAreExceptionsThatQuoteThem() throws Exception {
        EmulatedUps emulated = EmulatedUps.at(socketPath);
        String[][] cases = {
            {"error the UPS is plugged in\n", "norvia-emulate refused \"replug\": the UPS is plugged in"},
            {"hello\n", "norvia-emulate answered \"replug\" with \"hello\", neither ok nor error"},
            {"ok plugged", "norvia-emulate closed its control socket " + socketPath
                    + " without a whole reply to \"replug\": \"ok plugged\""},
            {"", "norvia-emulate closed its control socket " + socketPath + " without a whole reply to \"replug\""},
        };
        for (String[] c : cases) {
            within(() -> {
                CompletableFuture<String> peer = answerOnce(c[0]);
                EmulatedUpsException failure = assertThrows(EmulatedUpsException.class, emulated::replug);
                assertEquals(c[1], failure.getMessage());
                sent(peer);
            });
        }
        within(() -> {
            CompletableFuture<String> peer = answerOnce("ok many\n");
            EmulatedUpsException failure = assertThrows(EmulatedUpsException.class, emulated::outputReports);
            assertEquals("norvia-emulate answered \"reports\" with \"ok many\", not with a count", failure.getMessage());
            sent(peer);
        });
        within(() -> {
            CompletableFuture<String> peer = answerOnce("ok 3000000000\n");
            EmulatedUpsException failure = assertThrows(EmulatedUpsException.class, emulated::outputReports);
            assertEquals("norvia-emulate counts 3000000000 output reports, more than an int holds", failure.getMessage());
            sent(peer);
        });
        within(() -> {
            CompletableFuture<String> peer = answerOnce("ok\n");
            EmulatedUpsException failure = assertThrows(EmulatedUpsException.class, emulated::reportsSpoken);
            assertEquals("norvia-emulate answered \"spoken\" with \"ok \", not with a count", failure.getMessage());
            sent(peer);
        });
    }

    @Test
    void aDevicesCallsBeginWithOnDeviceAndTheDeviceRepliesAreRead() throws Exception {
        EmulatedUps ups2 = EmulatedUps.at(socketPath).device("ups2");
        assertEquals("ups2", ups2.deviceName());
        assertEquals("ups1", EmulatedUps.at(socketPath).deviceName());
        within(() -> {
            CompletableFuture<String> peer = answerOnce("ok unplugged\n");
            ups2.unplug();
            assertEquals("on ups2 unplug", sent(peer));
            peer = answerOnce("ok 7\n");
            assertEquals(7, ups2.withTimeout(Duration.ofSeconds(3)).outputReports());
            assertEquals("on ups2 reports", sent(peer));
            peer = answerOnce("ok hiddev3\n");
            assertEquals(Optional.of("hiddev3"), ups2.node());
            assertEquals("on ups2 node", sent(peer));
            peer = answerOnce("ok unplugged\n");
            assertEquals(Optional.empty(), ups2.node());
            sent(peer);
            peer = answerOnce("ok mode 0660\n");
            ups2.setMode(0660);
            assertEquals("on ups2 mode 0660", sent(peer));
            peer = answerOnce("ok reset\n");
            ups2.reset();
            assertEquals("reset", sent(peer), "a reset is for every device");
            peer = answerOnce("ok hid1=hiddev0 ups1=hiddev1 ups2=unplugged\n");
            assertEquals(List.of(new Device("hid1", "hiddev0"), new Device("ups1", "hiddev1"), new Device("ups2", null)),
                    ups2.devices());
            assertEquals("devices", sent(peer));
            peer = answerOnce("ok lp1 lp2\n");
            assertEquals(new Device("lp1", "lp2"), ups2.plug("lp"));
            assertEquals("plug lp", sent(peer));
        });
        String[][] refused = {
            {"ok hid1 hiddev0\n", "norvia-emulate answered \"devices\" with \"ok hid1 hiddev0\", not with a list of devices"},
            {"ok hid1=\n", "norvia-emulate answered \"devices\" with \"ok hid1=\", not with a list of devices"},
        };
        for (String[] c : refused) {
            within(() -> {
                CompletableFuture<String> peer = answerOnce(c[0]);
                EmulatedUpsException failure = assertThrows(EmulatedUpsException.class, ups2::devices);
                assertEquals(c[1], failure.getMessage());
                sent(peer);
            });
        }
        within(() -> {
            CompletableFuture<String> peer = answerOnce("ok ups3\n");
            EmulatedUpsException failure = assertThrows(EmulatedUpsException.class, () -> ups2.plug("ups"));
            assertEquals("norvia-emulate answered \"plug ups\" with \"ok ups3\", not with a device and its node",
                    failure.getMessage());
            sent(peer);
        });
        assertThrows(IllegalArgumentException.class, () -> ups2.device("ups 2"));
        assertThrows(IllegalArgumentException.class, () -> ups2.device(""));
        assertThrows(IllegalArgumentException.class, () -> ups2.setMode(01000));
    }

    @Test
    void aStatusReplyIsReadWordByWordAndAnythingElseIsRefused() throws Exception {
        EmulatedUps emulated = EmulatedUps.at(socketPath);
        Object[][] statuses = {
            {"ok plugged delay 0 answering speak-every 0", EmulatedUps.Status.DEFAULTS},
            {"ok unplugged delay 1250 silent speak-every 5",
                    new EmulatedUps.Status(false, Duration.ofMillis(1250), true, Duration.ofMillis(5))},
            {"ok plugged delay 0 silent speak-every 3600000",
                    new EmulatedUps.Status(true, Duration.ZERO, true, Duration.ofHours(1))},
        };
        for (Object[] c : statuses) {
            within(() -> {
                CompletableFuture<String> peer = answerOnce(c[0] + "\n");
                assertEquals(c[1], emulated.status());
                assertEquals("status", sent(peer));
            });
        }
        String[] notStatuses = {"ok plugged", "ok gone delay 0 answering speak-every 0",
            "ok plugged delay 0 mute speak-every 0", "ok plugged delay soon answering speak-every 0",
            "ok plugged wait 0 answering speak-every 0", "ok plugged delay 0 answering speak-every 0 more"};
        for (String reply : notStatuses) {
            within(() -> {
                CompletableFuture<String> peer = answerOnce(reply + "\n");
                EmulatedUpsException failure = assertThrows(EmulatedUpsException.class, emulated::status);
                assertEquals("norvia-emulate answered \"status\" with \"" + reply + "\", not with a status",
                        failure.getMessage());
                sent(peer);
            });
        }
    }

    @Test
    void aSocketThatNeverAnswersFailsTheCallAfterItsTimeout() throws Exception {
        EmulatedUps emulated = EmulatedUps.at(socketPath).withTimeout(Duration.ofMillis(300));
        within(() -> {
            CompletableFuture<String> peer = answerOnce(null);
            long start = System.nanoTime();
            EmulatedUpsException failure = assertThrows(EmulatedUpsException.class, emulated::unplug);
            long millis = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
            assertEquals("norvia-emulate did not answer \"unplug\" within 300 ms (still waiting for a reply on its"
                    + " control socket " + socketPath + ")", failure.getMessage());
            assertTrue(millis >= 300, "gave up after " + millis + " ms");
            assertEquals("unplug", sent(peer));
        });
    }

    @Test
    void aSocketThatIsGoneCannotBeReached() throws Exception {
        server.close();
        Files.delete(socketPath);
        within(() -> {
            EmulatedUpsException failure = assertThrows(EmulatedUpsException.class,
                    () -> EmulatedUps.at(socketPath).setSilent(true));
            assertTrue(failure.getMessage().startsWith("cannot reach norvia-emulate's control socket " + socketPath
                    + " for \"silent\" (has norvia-emulate ended?)"), failure.getMessage());
        });
    }

    @Test
    void argumentsThatNoCommandTakesAreRefusedBeforeSending() {
        EmulatedUps emulated = EmulatedUps.at(socketPath);
        assertThrows(IllegalArgumentException.class, () -> emulated.setDelay(Duration.ofMillis(-1)));
        assertThrows(IllegalArgumentException.class, () -> emulated.speakEvery(Duration.ZERO));
        assertThrows(IllegalArgumentException.class, () -> emulated.speakEvery(Duration.ofNanos(999_999)));
        assertThrows(IllegalArgumentException.class, () -> emulated.speak(0));
        assertThrows(IllegalArgumentException.class, () -> emulated.send("delay 5\nunplug"));
        assertThrows(IllegalArgumentException.class, () -> emulated.withTimeout(Duration.ZERO));
        assertEquals(Duration.ofSeconds(5), emulated.timeout());
    }
}
