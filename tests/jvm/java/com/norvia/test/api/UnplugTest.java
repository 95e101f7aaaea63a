package com.norvia.test.api;

import static com.norvia.test.emulator.UpsEmulator.HIDDEV0;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.norvia.test.emulator.UpsEmulator;
import com.norvia.test.emulator.UpsEmulator.Node;
import com.norvia.usb.Ups;
import com.norvia.usb.UpsException;
import com.norvia.usb.UpsException.Reason;

import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.time.temporal.ChronoUnit;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.stream.Collectors;
import java.util.stream.Stream;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * An unplug noticed by the exchange it fails, and reconnect(): its timeout, a replug, a close while it waits.
 *
 * <p>A replug is emulated by ending the emulator (its nodes go, as at an unplug) and making a new one with a
 * new hiddev0, whose descriptors are new devices to the library.
 */
class UnplugTest extends ApiTest {
    private static final byte[] MESSAGE = {0x01, 0x02, 0x0a};
    private static final String DEVICE = "Norvia UPS SN0001 (HID\\Vid_0b2c&Pid_0001\\SN0001)";

    private static byte[] echoAnswer(byte[] message) {
        return Arrays.copyOfRange(UpsEmulator.echoRow(message), 1, 64);
    }

    /** An open UPS whose node was unplugged after one answered exchange, and seen so by the next. */
    private Ups unpluggedUps() throws Exception {
        emulator.addEchoingUps();
        Ups ups = open();
        assertArrayEquals(echoAnswer(MESSAGE), within("exchange", () -> ups.exchange(MESSAGE)));
        emulator.unplug(HIDDEV0);
        UpsException failure = failure("exchange", () -> ups.exchange(MESSAGE));
        assertEquals(Reason.UNPLUGGED, failure.reason(), failure.getMessage());
        return ups;
    }

    @Test
    void theExchangeThatMeetsAnUnplugSaysUnpluggedAndSoDoTheNextOnesAtOnce() throws Exception {
        Ups ups = unpluggedUps();

        assertTrue(ups.isUnplugged());
        assertTrue(ups.isOpen());
        assertTrue(log.lines().contains("WARNING Norvia UPS SN0001 (HID\\Vid_0b2c&Pid_0001\\SN0001) is unplugged:"
                + " /dev/usb/hiddev0 is gone"), log.lines().toString());
        int reports = emulator.outputReports(HIDDEV0).size();
        UpsException again = failure("exchange", () -> ups.exchange(MESSAGE));
        assertEquals(Reason.UNPLUGGED, again.reason());
        assertEquals(reports, emulator.outputReports(HIDDEV0).size(), "an unplugged object still wrote");
    }

    @Test
    void aUpsRepluggedBetweenTwoExchangesIsUnpluggedThoughItsNodeIsBack() throws Exception {
        emulator.addEchoingUps();
        Ups ups = open();
        assertArrayEquals(echoAnswer(MESSAGE), within("exchange", () -> ups.exchange(MESSAGE)));
        emulator.close();  // unplugged and plugged in again while the program did nothing
        emulator = new UpsEmulator();
        emulator.addEchoingUps();

        UpsException failure = failure("exchange", () -> ups.exchange(MESSAGE));

        assertEquals(Reason.UNPLUGGED, failure.reason(), failure.getMessage());
        within("reconnect", () -> { ups.reconnect(Duration.ZERO); return null; });
        assertArrayEquals(echoAnswer(MESSAGE), within("exchange", () -> ups.exchange(MESSAGE)));
    }

    /** Timeouts at the ends of what reconnect() takes: none too long, none too short for a look. */
    static Stream<Duration> timeoutsFromZeroToForever() {
        return Stream.of(Duration.ZERO, Duration.ofNanos(1), Duration.ofSeconds(Long.MAX_VALUE),
                ChronoUnit.FOREVER.getDuration());
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("timeoutsFromZeroToForever")
    void aReconnectToAPresentUpsReopensItWhateverTheTimeout(Duration timeout) throws Exception {
        emulator.addEchoingUps();
        Ups ups = open();

        log.clear();
        within("reconnect", () -> { ups.reconnect(timeout); return null; });

        assertFalse(ups.isUnplugged());
        // Not known gone: the reconnect lets go of the UPS (the record when it goes), then it is back.
        String wait = timeout.compareTo(Duration.ofNanos(Long.MAX_VALUE)) >= 0 ? "as long as it takes"
                : "up to " + timeout.toMillis() + " ms";
        assertEquals(Arrays.asList("INFO reconnecting " + DEVICE + ": waiting " + wait + " for the UPS",
                "INFO reconnected " + DEVICE), atInfoAndAbove(), log.lines().toString());
        assertArrayEquals(echoAnswer(MESSAGE), within("exchange", () -> ups.exchange(MESSAGE)));
    }

    /** The API's records at INFO, WARNING and above: what a default logging set-up shows. */
    private List<String> atInfoAndAbove() {
        return log.lines().stream().filter(line -> !line.startsWith("FINE")).collect(Collectors.toList());
    }

    /** Tries to reconnect, the UPS not back: the reason of the last look. */
    private Reason reconnectFails(Ups ups) {
        return failure("reconnect", () -> ups.reconnect(Duration.ZERO)).reason();
    }

    @Test
    void whileTheUpsIsAwayEachReasonOfTheTriesIsLoggedOnceAndAUpsThatCannotBeUsedIsAWarning() throws Exception {
        Ups ups = unpluggedUps();
        for (int i = 0; i < 5; ++i)
            assertEquals(Reason.NO_UPS, reconnectFails(ups));
        emulator.close();  // back, but its node fails to open: there, and cannot be used
        emulator = new UpsEmulator();
        emulator.addNode(new Node().openErrno(5));
        for (int i = 0; i < 5; ++i)
            assertEquals(Reason.OPEN_FAILED, reconnectFails(ups));
        emulator.close();  // away again
        emulator = new UpsEmulator();
        for (int i = 0; i < 5; ++i)
            assertEquals(Reason.NO_UPS, reconnectFails(ups));
        emulator.addEchoingUps();
        within("reconnect", () -> { ups.reconnect(Duration.ZERO); return null; });

        List<String> tries = log.lines().stream().filter(line -> line.contains("reconnect") || line.contains("come"
                + " back")).collect(Collectors.toList());
        assertEquals(List.of("FINE reconnecting " + DEVICE + ": waiting up to 0 ms for the UPS",
                "FINE " + DEVICE + " did not come back within 0 ms (NO_UPS)",
                "WARNING " + DEVICE + " did not come back within 0 ms (OPEN_FAILED)",
                "FINE " + DEVICE + " did not come back within 0 ms (NO_UPS)",
                "INFO reconnected " + DEVICE), tries, log.lines().toString());
        assertEquals(List.of("WARNING " + DEVICE + " is unplugged: /dev/usb/hiddev0 is gone",
                "WARNING " + DEVICE + " did not come back within 0 ms (OPEN_FAILED)",
                "INFO reconnected " + DEVICE), atInfoAndAbove(), log.lines().toString());
        assertArrayEquals(echoAnswer(MESSAGE), within("exchange", () -> ups.exchange(MESSAGE)));
    }

    @ParameterizedTest(name = "{0}")
    @ValueSource(longs = {0, 1})
    void aReconnectShorterThanALookLooksOnceAndGivesUp(long nanos) throws Exception {
        Ups ups = unpluggedUps();

        UpsException failure = failure("reconnect", () -> ups.reconnect(Duration.ofNanos(nanos)));

        assertEquals(Reason.NO_UPS, failure.reason(), failure.getMessage());
        assertTrue(failure.getMessage().startsWith("the UPS did not come back within 0 ms. No UPS found"),
                failure.getMessage());
        assertTrue(ups.isUnplugged());
    }

    @Test
    void aWriteThatFailedOnTheOldNodeIsUnpluggedThoughAReconnectReopenedANewOneMeanwhile() throws Exception {
        emulator.addEchoingUps();
        Ups ups = open();
        ApiLog.Hold beforeTheLook = log.holdAt("FINE exchange with Norvia UPS SN0001 (HID\\Vid_0b2c&Pid_0001\\SN0001)"
                + " failed (the write was not taken): looking at /dev/usb/hiddev0");
        emulator.unplug(HIDDEV0);
        CallThread failing = CallThread.start("failing", () -> ups.exchange(MESSAGE));
        assertTrue(beforeTheLook.awaitHeld(PATIENCE_MS), "the exchange's write did not fail");
        emulator.close();  // plugged in again: a new hiddev0, which another thread's reconnect opens
        emulator = new UpsEmulator();
        emulator.addEchoingUps();
        within("reconnect", () -> { ups.reconnect(Duration.ZERO); return null; });

        beforeTheLook.release();
        CallThread.Outcome outcome = failing.outcome(PATIENCE_MS);

        assertEquals(Reason.UNPLUGGED, outcome.reason(), outcome.toString());
        assertFalse(ups.isUnplugged(), "the exchange marked the reconnected object unplugged");
        assertArrayEquals(echoAnswer(MESSAGE), within("exchange", () -> ups.exchange(MESSAGE)));
    }

    @Test
    void aReconnectThatFindsNoUpsGivesUpAfterItsTimeoutAndMakesNoNativeObject() throws Exception {
        Ups ups = unpluggedUps();
        int made = Ups.nativeObjectsMade();

        long start = System.nanoTime();
        UpsException failure = failure("reconnect", () -> ups.reconnect(Duration.ofMillis(700)));
        long millis = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);

        assertEquals(Reason.NO_UPS, failure.reason(), failure.getMessage());
        assertTrue(failure.getMessage().startsWith("the UPS did not come back within 700 ms. No UPS found"),
                failure.getMessage());
        assertTrue(millis >= 700, "gave up after " + millis + " ms");
        assertTrue(ups.isUnplugged());
        assertEquals(made, Ups.nativeObjectsMade(), "native objects made by the reconnect");
        assertEquals(0, emulator.openCount(HIDDEV0), "descriptors of the gone node still open");
        assertTrue(log.lines().contains("FINE reconnecting Norvia UPS SN0001 (HID\\Vid_0b2c&Pid_0001\\SN0001):"
                + " waiting up to 700 ms for the UPS"), log.lines().toString());
        assertTrue(log.lines().contains("FINE Norvia UPS SN0001 (HID\\Vid_0b2c&Pid_0001\\SN0001) did not come"
                + " back within 700 ms (NO_UPS)"), log.lines().toString());
        assertEquals(Reason.UNPLUGGED, failure("exchange", () -> ups.exchange(MESSAGE)).reason());
    }

    @Test
    void aReconnectWaitsForTheReplugAndReopensOnTheSameNativeObjectEveryTime() throws Exception {
        Ups ups = unpluggedUps();
        int made = Ups.nativeObjectsMade();

        for (int replug = 1; replug <= 3; ++replug) {
            log.clear();
            CompletableFuture<Reason> reconnect = CompletableFuture.supplyAsync(() -> {
                try {
                    ups.reconnect(Duration.ofSeconds(20));
                    return null;
                } catch (UpsException failure) {
                    return failure.reason();
                } catch (InterruptedException interrupted) {
                    return Reason.CLOSED;
                }
            });
            assertTrue(log.waitFor("FINE reconnecting", PATIENCE_MS), "the reconnect did not start");
            String serial = "SN0001";  // the same UPS: a reconnect opens no other
            emulator.close();  // the old UPS's device is gone for good ...
            emulator = new UpsEmulator();  // ... and the UPS is plugged in again
            emulator.addNode(new Node().serial(serial.getBytes(StandardCharsets.US_ASCII)));
            emulator.answerWithEcho(HIDDEV0);

            assertEquals(null, reconnect.get(PATIENCE_MS, TimeUnit.MILLISECONDS), "the reconnect failed");
            assertFalse(ups.isUnplugged());
            assertEquals(serial, ups.device().serial());
            assertTrue(log.lines().contains("INFO reconnected Norvia UPS " + serial + " (HID\\Vid_0b2c&Pid_0001\\"
                    + serial + ")"), log.lines().toString());
            byte[] message = {(byte) replug};
            assertArrayEquals(echoAnswer(message), within("exchange", () -> ups.exchange(message)));
            assertEquals(1, emulator.openCount(HIDDEV0), "descriptors of the new node open");

            emulator.unplug(HIDDEV0);
            assertEquals(Reason.UNPLUGGED, failure("exchange", () -> ups.exchange(MESSAGE)).reason());
        }
        assertEquals(made, Ups.nativeObjectsMade(), "native objects made by three reconnects");
        assertEquals(1, Ups.openCount());
    }

    @Test
    void aCloseEndsAReconnectThatWaits() throws Exception {
        Ups ups = unpluggedUps();
        CompletableFuture<Reason> reconnect = CompletableFuture.supplyAsync(() -> {
            try {
                ups.reconnect(Duration.ofSeconds(30));
                return null;
            } catch (UpsException failure) {
                return failure.reason();
            } catch (InterruptedException interrupted) {
                return null;
            }
        });
        assertTrue(log.waitFor("FINE reconnecting", PATIENCE_MS), "the reconnect did not start");

        long start = System.nanoTime();
        within("close", () -> { ups.close(); return null; });
        Reason reason = reconnect.get(PATIENCE_MS, TimeUnit.MILLISECONDS);
        long millis = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);

        assertEquals(Reason.CLOSED, reason);
        assertTrue(millis < 2500, "the reconnect ended " + millis + " ms after the close");
        assertEquals(0, Ups.openCount());
    }
}
