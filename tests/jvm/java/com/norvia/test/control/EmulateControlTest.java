package com.norvia.test.control;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.norvia.test.api.ApiLog;
import com.norvia.usb.Ups;
import com.norvia.usb.UpsException;
import com.norvia.usb.UpsException.Reason;
import com.norvia.usb.testing.EmulatedUps;
import com.norvia.usb.testing.EmulatedUpsException;

import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.time.temporal.ChronoUnit;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.stream.Collectors;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.api.function.ThrowingSupplier;

/**
 * The Java API against the UPS of the norvia-emulate that runs this JVM, changed through its control socket
 * (EmulatedUps) while the API has it open: an unplug and a replug, a delay, silence, the count of reports.
 * Every test leaves the UPS plugged in, answering at once.
 */
class EmulateControlTest {
    /** Long enough for any call that works: a close waits at most 2 s, a write for an owed answer 1.5 s. */
    private static final Duration CALL_DEADLINE = Duration.ofSeconds(5);
    private static final byte[] MESSAGE = {0x01, 0x02, 0x0a};

    private static final String DEVICE = "Norvia UPS CONTROL-0001 (HID\\Vid_0b2c&Pid_0001\\CONTROL-0001)";

    private final EmulatedUps emulated = EmulatedUps.fromEnvironment();
    /** The API's log, kept and not printed (the run fails on a "WARNING" in its output). */
    private final ApiLog log = ApiLog.get();
    private Ups ups;

    /** The answer norvia-emulate's UPS gives: message byte i while the message lasts, then i. */
    static byte[] echoAnswer(byte[] message) {
        byte[] answer = new byte[Ups.ANSWER_BYTES];
        for (int i = 0; i < answer.length; ++i)
            answer[i] = i < message.length ? message[i] : (byte) i;
        return answer;
    }

    static <T> T within(String call, ThrowingSupplier<T> body) {
        return assertTimeoutPreemptively(CALL_DEADLINE, body,
                () -> call + " did not return within " + CALL_DEADLINE.toSeconds() + " s");
    }

    static UpsException failure(String call, Executable body) {
        return assertThrows(UpsException.class, () -> within(call, () -> { body.execute(); return null; }),
                call + " did not fail");
    }

    @BeforeEach
    void openTheUps() throws Exception {
        log.clear();
        ups = within("openFirst", Ups::openFirst);
        assertArrayEquals(echoAnswer(MESSAGE), within("exchange", () -> ups.exchange(MESSAGE)));
    }

    @AfterEach
    void closeTheUps() throws Exception {
        emulated.setSilent(false);
        emulated.setDelay(Duration.ZERO);
        within("close", () -> { ups.close(); return null; });
    }

    @Test
    void theEnvironmentNamesTheControlSocketInAFolderOfItsOwn() throws Exception {
        Path socket = emulated.socket();
        assertEquals(System.getenv(EmulatedUps.CONTROL_VARIABLE), socket.toString());
        assertTrue(EmulatedUps.isAvailable());
        assertTrue(socket.getFileName().toString().equals("control")
                && socket.getParent().getFileName().toString().startsWith("norvia-emulate."), socket.toString());
        assertEquals("rw-------", java.nio.file.attribute.PosixFilePermissions.toString(
                Files.getPosixFilePermissions(socket)));
        assertEquals("rwx------", java.nio.file.attribute.PosixFilePermissions.toString(
                Files.getPosixFilePermissions(socket.getParent())));
    }

    @Test
    void theReportCountGrowsByOneForEachMessageAnsweredOrNot() throws Exception {
        int before = emulated.outputReports();
        for (int i = 1; i <= 3; ++i) {
            byte[] message = {(byte) i};
            assertArrayEquals(echoAnswer(message), within("exchange", () -> ups.exchange(message)));
        }
        assertEquals(before + 3, emulated.outputReports());
        emulated.setSilent(true);
        failure("exchange", () -> ups.exchange(MESSAGE));
        assertEquals(before + 4, emulated.outputReports(), "a message that got no answer still reached the UPS");
    }

    @Test
    void aSilentUpsGivesNoAnswerUntilItAnswersAgain() throws Exception {
        emulated.setSilent(true);
        UpsException failure = failure("exchange", () -> ups.exchange(MESSAGE));
        assertEquals(Reason.NO_ANSWER, failure.reason(), failure.getMessage());
        assertFalse(ups.isUnplugged());
        UpsException again = failure("exchange", () -> ups.exchange(MESSAGE));
        assertEquals(Reason.NO_ANSWER, again.reason(), again.getMessage());

        emulated.setSilent(false);
        byte[] message = {0x33, 0x44};
        assertArrayEquals(echoAnswer(message), within("exchange", () -> ups.exchange(message)));
    }

    @Test
    void aDelayBeyondTheReadsWaitIsNoAnswerAndAShorterOneComesThatLate() throws Exception {
        emulated.setDelay(Duration.ofMillis(700));
        UpsException failure = failure("exchange", () -> ups.exchange(MESSAGE));
        assertEquals(Reason.NO_ANSWER, failure.reason(), failure.getMessage());

        emulated.setDelay(Duration.ofMillis(150));
        byte[] message = {0x07};
        long start = System.nanoTime();
        // The late answer of the message before is dropped: this exchange gets its own.
        assertArrayEquals(echoAnswer(message), within("exchange", () -> ups.exchange(message)));
        long millis = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
        assertTrue(millis >= 150, "an answer due 150 ms after its message came after " + millis + " ms");

        emulated.setDelay(Duration.ZERO);
        assertArrayEquals(echoAnswer(MESSAGE), within("exchange", () -> ups.exchange(MESSAGE)));
    }

    @Test
    void anUnplugFailsTheExchangeAsUnpluggedAndAfterTheReplugAReconnectFindsTheUpsAgain() throws Exception {
        int reports = emulated.outputReports();
        emulated.unplug();
        try {
            assertFalse(Files.exists(Path.of("/dev/usb/hiddev0")), "the unplugged node is still listed");
            UpsException failure = failure("exchange", () -> ups.exchange(MESSAGE));
            assertEquals(Reason.UNPLUGGED, failure.reason(), failure.getMessage());
            assertTrue(ups.isUnplugged());
            assertTrue(log.lines().contains("WARNING " + DEVICE + " is unplugged: /dev/usb/hiddev0 is gone"),
                    log.lines().toString());
            assertEquals(reports, emulated.outputReports(), "a message reached the unplugged UPS");
            UpsException notBack = failure("reconnect", () -> ups.reconnect(Duration.ZERO));
            assertEquals(Reason.NO_UPS, notBack.reason(), notBack.getMessage());
            EmulatedUpsException twice = assertThrows(EmulatedUpsException.class, emulated::unplug);
            assertEquals("norvia-emulate refused \"unplug\": the UPS is unplugged already", twice.getMessage());
        } finally {
            emulated.replug();
        }
        assertTrue(Files.exists(Path.of("/dev/usb/hiddev0")), "the replugged node is not listed");
        within("reconnect", () -> { ups.reconnect(Duration.ofSeconds(5)); return null; });
        assertFalse(ups.isUnplugged());
        assertEquals("CONTROL-0001", ups.device().serial());
        byte[] message = {0x11, 0x22};
        assertArrayEquals(echoAnswer(message), within("exchange", () -> ups.exchange(message)));
        assertEquals(reports + 1, emulated.outputReports(), "the count goes on over the replug");
        assertEquals("plugged in already", emulated.send("replug"), "a replug of a plugged UPS");
        assertArrayEquals(echoAnswer(message), within("exchange", () -> ups.exchange(message)),
                "a replug of a plugged UPS left the open device");
        assertFalse(ups.isUnplugged());
    }

    @Test
    void theStatusFollowsEachChangeAndAResetUndoesThemAll() throws Exception {
        assertEquals(EmulatedUps.Status.DEFAULTS, emulated.status());
        emulated.setDelay(Duration.ofMillis(700));
        emulated.setSilent(true);
        emulated.speakEvery(Duration.ofMillis(250));
        emulated.unplug();
        assertEquals(new EmulatedUps.Status(false, Duration.ofMillis(700), true, Duration.ofMillis(250)),
                emulated.status());
        int reports = emulated.outputReports();

        emulated.reset();
        assertEquals(EmulatedUps.Status.DEFAULTS, emulated.status());
        assertEquals(reports, emulated.outputReports(), "a reset does not restart the count");
        assertTrue(Files.exists(Path.of("/dev/usb/hiddev0")), "the reset did not plug the UPS in");
        within("reconnect", () -> { ups.reconnect(Duration.ofSeconds(5)); return null; });
        long start = System.nanoTime();
        assertArrayEquals(echoAnswer(MESSAGE), within("exchange", () -> ups.exchange(MESSAGE)));
        long millis = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
        assertTrue(millis < 700, "the answer still came after the old delay: " + millis + " ms");

        emulated.reset();
        assertEquals(EmulatedUps.Status.DEFAULTS, emulated.status(), "a reset of a UPS with the defaults");
        assertArrayEquals(echoAnswer(MESSAGE), within("exchange", () -> ups.exchange(MESSAGE)),
                "a reset of a plugged UPS left the open device");
    }

    @Test
    void whileTheUpsIsAwayAHundredReconnectsLogOneRecordWhenItGoesAndOneWhenItIsBack() throws Exception {
        log.clear();
        emulated.unplug();
        try {
            assertEquals(Reason.UNPLUGGED, failure("exchange", () -> ups.exchange(MESSAGE)).reason());
            for (int round = 0; round < 100; ++round)  // a service's rounds, each waiting a while for the UPS
                assertEquals(Reason.NO_UPS, failure("reconnect", () -> ups.reconnect(Duration.ofMillis(20))).reason());
            emulated.replug();
            within("reconnect", () -> { ups.reconnect(ChronoUnit.FOREVER.getDuration()); return null; });
        } finally {
            if (Files.notExists(Path.of("/dev/usb/hiddev0")))
                emulated.replug();
        }
        assertArrayEquals(echoAnswer(MESSAGE), within("exchange", () -> ups.exchange(MESSAGE)));

        // Every record but those of the exchange that found the UPS gone, whose look at the node is DEBUG.
        List<String> records = log.lines().stream().filter(line -> !line.startsWith("FINE exchange with " + DEVICE
                + " failed")).collect(Collectors.toList());
        assertEquals(List.of("WARNING " + DEVICE + " is unplugged: /dev/usb/hiddev0 is gone",
                "FINE reconnecting " + DEVICE + ": waiting up to 20 ms for the UPS",
                "FINE " + DEVICE + " did not come back within 20 ms (NO_UPS)",
                "INFO reconnected " + DEVICE), records, log.lines().toString());
    }

    @Test
    void aReconnectThatWaitsFindsTheUpsOnceItIsReplugged() throws Exception {
        emulated.unplug();
        try {
            assertEquals(Reason.UNPLUGGED, failure("exchange", () -> ups.exchange(MESSAGE)).reason());
            CompletableFuture<Reason> reconnect = CompletableFuture.supplyAsync(() -> {
                try {
                    ups.reconnect(Duration.ofSeconds(20));
                    return null;
                } catch (UpsException notBack) {
                    return notBack.reason();
                } catch (InterruptedException interrupted) {
                    return Reason.CLOSED;
                }
            });
            assertTrue(log.waitFor("FINE reconnecting", CALL_DEADLINE.toMillis()), "the reconnect did not start");
            emulated.replug();
            assertEquals(null, reconnect.get(CALL_DEADLINE.toMillis(), TimeUnit.MILLISECONDS), "the reconnect failed");
        } finally {
            if (Files.notExists(Path.of("/dev/usb/hiddev0")))
                emulated.replug();
        }
        assertTrue(log.lines().contains("INFO reconnected " + DEVICE), log.lines().toString());
        assertArrayEquals(echoAnswer(MESSAGE), within("exchange", () -> ups.exchange(MESSAGE)));
    }

    @Test
    void aReplugKeepsTheDelayAndTheSilence() throws Exception {
        emulated.setSilent(true);
        emulated.unplug();
        emulated.replug();
        within("reconnect", () -> { ups.reconnect(Duration.ofSeconds(5)); return null; });
        assertEquals(Reason.NO_ANSWER, failure("exchange", () -> ups.exchange(MESSAGE)).reason());

        emulated.setSilent(false);
        emulated.setDelay(Duration.ofMillis(700));
        emulated.unplug();
        emulated.replug();
        within("reconnect", () -> { ups.reconnect(Duration.ofSeconds(5)); return null; });
        assertEquals(Reason.NO_ANSWER, failure("exchange", () -> ups.exchange(MESSAGE)).reason());
    }
}
