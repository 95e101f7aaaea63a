package com.norvia.test.api;

import static com.norvia.test.emulator.UpsEmulator.HIDDEV0;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.norvia.test.emulator.UpsEmulator;
import com.norvia.test.emulator.UpsEmulator.Node;
import com.norvia.usb.Ups;
import com.norvia.usb.UpsException.Reason;

import java.time.Duration;
import java.util.Arrays;
import java.util.concurrent.TimeUnit;

import org.junit.jupiter.api.Test;

/**
 * An interrupt of a thread whose exchange or reconnect waits: where it waits, how soon it ends, what it
 * throws, the thread's interrupt status, and that the object exchanges afterwards.
 */
class InterruptTest extends ApiTest {
    /** The longest a native call runs on: a write's wait for an owed answer. */
    private static final long NATIVE_BOUND_MS = 1500;
    private static final byte[] MESSAGE = {0x01, 0x02, 0x0a};

    private static byte[] echoAnswer(byte[] message) {
        return Arrays.copyOfRange(UpsEmulator.echoRow(message), 1, 64);
    }

    private static long millisSince(long nanos, long end) {
        return TimeUnit.NANOSECONDS.toMillis(end - nanos);
    }

    private void assertExchangesAgain(Ups ups) throws Exception {
        byte[] message = {0x42};
        assertArrayEquals(echoAnswer(message), within("exchange", () -> ups.exchange(message)));
    }

    @Test
    void anExchangeQueuedBehindAnotherEndsAtItsInterruptAndSendsNothing() throws Exception {
        emulator.addEchoingUps();
        Ups ups = open();
        emulator.holdReports(HIDDEV0, 3000, 1);  // the first write holds the queue for 3 s in the kernel
        CallThread first = CallThread.start("first", () -> ups.exchange(MESSAGE));
        assertTrue(emulator.waitForHeldReport(HIDDEV0, PATIENCE_MS), "the first write did not reach the kernel");
        CallThread queued = CallThread.start("queued", () -> ups.exchange(new byte[] {0x07}));
        queued.waitUntilQueued(PATIENCE_MS);

        long interrupt = queued.interrupt();
        CallThread.Outcome outcome = queued.outcome(PATIENCE_MS);

        assertEquals(Reason.INTERRUPTED, outcome.reason(), outcome.toString());
        assertTrue(outcome.failure().getMessage().endsWith("interrupted while it waited for the exchanges before"
                + " it; nothing was sent"), outcome.failure().getMessage());
        assertTrue(outcome.interruptStatus(), "the interrupt status was cleared");
        long millis = millisSince(interrupt, outcome.endNanos());
        assertTrue(millis < 1000, "ended " + millis + " ms after its interrupt, behind a write held for 3 s");
        assertArrayEquals(echoAnswer(MESSAGE), first.outcome(PATIENCE_MS).answer(), "the first exchange");
        assertEquals(1, emulator.outputReports(HIDDEV0).size(), "reports sent: the interrupted one sent none");
        assertExchangesAgain(ups);
    }

    @Test
    void anExchangeOfAnInterruptedThreadSendsNothing() throws Exception {
        emulator.addEchoingUps();
        Ups ups = open();

        CallThread.Outcome outcome = CallThread.start("interrupted", () -> {
            Thread.currentThread().interrupt();
            return ups.exchange(MESSAGE);
        }).outcome(PATIENCE_MS);

        assertEquals(Reason.INTERRUPTED, outcome.reason(), outcome.toString());
        assertTrue(outcome.interruptStatus(), "the interrupt status was cleared");
        assertEquals(0, emulator.outputReports(HIDDEV0).size(), "reports sent");
        assertExchangesAgain(ups);
    }

    @Test
    void anExchangeWhoseWriteWaitsForAnOwedAnswerEndsWhenTheWriteReturns() throws Exception {
        emulator.addNode(new Node());  // answers nothing: every answer stays owed for 1.5 s
        Ups ups = open();
        assertEquals(Reason.NO_ANSWER, failure("exchange", () -> ups.exchange(MESSAGE)).reason());
        CallThread waiting = CallThread.start("waiting", () -> ups.exchange(new byte[] {0x07}));
        waiting.waitUntilInNative("writeMultiByteMessage", PATIENCE_MS);

        long interrupt = waiting.interrupt();
        CallThread.Outcome outcome = waiting.outcome(PATIENCE_MS);

        assertEquals(Reason.INTERRUPTED, outcome.reason(), outcome.toString());
        assertTrue(outcome.failure().getMessage().endsWith("interrupted while its write waited; the message was"
                + " sent, and the next exchange drops its answer"), outcome.failure().getMessage());
        assertTrue(outcome.interruptStatus(), "the interrupt status was cleared");
        long millis = millisSince(interrupt, outcome.endNanos());
        assertTrue(millis < NATIVE_BOUND_MS, "ended " + millis + " ms after its interrupt");
        assertEquals(2, emulator.outputReports(HIDDEV0).size(), "reports sent");
        emulator.answerWithEcho(HIDDEV0);
        assertExchangesAgain(ups);
    }

    @Test
    void anAnswerThatTheReadGaveIsReturnedThoughTheInterruptCameMeanwhile() throws Exception {
        emulator.addNode(new Node());
        Ups ups = open();
        emulator.scriptAnswer(HIDDEV0, 300, echoAnswer(MESSAGE));  // within the read's 400 ms
        CallThread reading = CallThread.start("reading", () -> ups.exchange(MESSAGE));
        reading.waitUntilInNative("readPolybeamRow", PATIENCE_MS);

        reading.interrupt();
        CallThread.Outcome outcome = reading.outcome(PATIENCE_MS);

        assertArrayEquals(echoAnswer(MESSAGE), outcome.answer(), outcome.toString());
        assertTrue(outcome.interruptStatus(), "the interrupt status was cleared");
    }

    @Test
    void aReconnectThatWaitsForTheUpsThrowsInterruptedExceptionAndStaysUnplugged() throws Exception {
        emulator.addEchoingUps();
        Ups ups = open();
        emulator.unplug(HIDDEV0);
        assertEquals(Reason.UNPLUGGED, failure("exchange", () -> ups.exchange(MESSAGE)).reason());
        CallThread reconnect = CallThread.start("reconnect", () -> {
            ups.reconnect(Duration.ofSeconds(30));
            return null;
        });
        assertTrue(log.waitFor("FINE reconnecting", PATIENCE_MS), "the reconnect did not start");

        long interrupt = reconnect.interrupt();
        CallThread.Outcome outcome = reconnect.outcome(PATIENCE_MS);

        assertInstanceOf(InterruptedException.class, outcome.failure(), outcome.toString());
        assertFalse(outcome.interruptStatus(), "the interrupt status is set after InterruptedException");
        long millis = millisSince(interrupt, outcome.endNanos());
        assertTrue(millis < NATIVE_BOUND_MS, "ended " + millis + " ms after its interrupt");
        assertTrue(ups.isUnplugged());
        assertTrue(log.lines().contains("INFO the reconnect of Norvia UPS SN0001 (HID\\Vid_0b2c&Pid_0001\\SN0001)"
                + " was interrupted: it stays unplugged"), log.lines().toString());

        emulator.close();  // a replug: a new emulator with a new hiddev0
        emulator = new UpsEmulator();
        emulator.addEchoingUps();
        within("reconnect", () -> { ups.reconnect(Duration.ofSeconds(5)); return null; });
        assertExchangesAgain(ups);
    }

    @Test
    void aReconnectOfAnInterruptedThreadClosesNothing() throws Exception {
        emulator.addEchoingUps();
        Ups ups = open();
        int opens = emulator.totalOpens(HIDDEV0);

        CallThread.Outcome outcome = CallThread.start("interrupted", () -> {
            Thread.currentThread().interrupt();
            ups.reconnect(Duration.ofSeconds(5));
            return null;
        }).outcome(PATIENCE_MS);

        assertInstanceOf(InterruptedException.class, outcome.failure(), outcome.toString());
        assertFalse(outcome.interruptStatus(), "the interrupt status is set after InterruptedException");
        assertFalse(ups.isUnplugged());
        assertEquals(opens, emulator.totalOpens(HIDDEV0), "opens of the node by the interrupted reconnect");
        assertEquals(1, emulator.openCount(HIDDEV0), "descriptors of the node open");
        assertExchangesAgain(ups);
    }
}
