package com.norvia.test.api;

import static com.norvia.test.emulator.UpsEmulator.HIDDEV0;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.norvia.test.emulator.UpsEmulator;
import com.norvia.test.emulator.UpsEmulator.Node;
import com.norvia.usb.Ups;
import com.norvia.usb.UpsException.Reason;

import java.time.Duration;
import java.time.temporal.ChronoUnit;
import java.util.Arrays;
import java.util.concurrent.TimeUnit;

import org.junit.jupiter.api.Test;

/**
 * exchange(message, deadline): the deadline ends a wait in the queue, the write's wait for an answer owed to an
 * earlier message (both DEADLINE, nothing sent) and the read (NO_ANSWER). The queue is held by exchanges with a
 * silent UPS: the first one's read waits 400 ms, the second one's write up to 1.5 s after the first's report
 * for its owed answer.
 */
class DeadlineTest extends ApiTest {
    private static final byte[] MESSAGE = {0x01, 0x02, 0x0a};
    private static final byte[] QUEUED = {0x07};

    private static byte[] echoAnswer(byte[] message) {
        return Arrays.copyOfRange(UpsEmulator.echoRow(message), 1, 64);
    }

    private static long millisSince(long startNanos, long endNanos) {
        return TimeUnit.NANOSECONDS.toMillis(endNanos - startNanos);
    }

    /**
     * An open silent UPS whose queue is held by an exchange whose write waits for the answer owed to the
     * exchange before it (about a second more): the exchange runs on, its thread is returned.
     */
    private CallThread queueHeldBySilentUps(Ups ups) throws Exception {
        assertEquals(Reason.NO_ANSWER, failure("exchange", () -> ups.exchange(MESSAGE)).reason());
        CallThread holder = CallThread.start("holder", () -> ups.exchange(MESSAGE));
        holder.waitUntilInNative("writeMultiByteMessage", PATIENCE_MS);
        return holder;
    }

    @Test
    void aDeadlineThatPassesInTheQueueIsDeadlineAndSendsNothing() throws Exception {
        emulator.addNode(new Node());  // answers nothing
        Ups ups = open();
        CallThread holder = queueHeldBySilentUps(ups);

        long start = System.nanoTime();
        CallThread queued = CallThread.start("queued", () -> ups.exchange(QUEUED, Duration.ofMillis(300)));
        CallThread.Outcome outcome = queued.outcome(PATIENCE_MS);

        assertEquals(Reason.DEADLINE, outcome.reason(), outcome.toString());
        assertEquals("Norvia UPS SN0001 (HID\\Vid_0b2c&Pid_0001\\SN0001): the exchange's deadline of 300 ms passed"
                + " while it waited for the exchanges before it; nothing was sent", outcome.failure().getMessage());
        long millis = millisSince(start, outcome.endNanos());
        assertTrue(millis >= 300 && millis < 1000, "ended after " + millis + " ms");
        assertEquals(Reason.NO_ANSWER, holder.outcome(PATIENCE_MS).reason(), "the exchange that held the queue");
        assertEquals(2, emulator.outputReports(HIDDEV0).size(), "reports sent: the late one sent none");
    }

    @Test
    void aDeadlineLongEnoughForTheQueueGetsTheAnswer() throws Exception {
        emulator.addNode(new Node());
        Ups ups = open();
        CallThread holder = queueHeldBySilentUps(ups);
        emulator.answerWithEcho(HIDDEV0);  // answers the messages still to go out: the holder's, the queued one

        CallThread queued = CallThread.start("queued", () -> ups.exchange(QUEUED, Duration.ofSeconds(4)));
        queued.waitUntilQueued(PATIENCE_MS);

        assertArrayEquals(echoAnswer(QUEUED), queued.outcome(PATIENCE_MS).answer());
        assertArrayEquals(echoAnswer(MESSAGE), holder.outcome(PATIENCE_MS).answer(), "the holder's answer");
        byte command = 0x33;
        assertArrayEquals(echoAnswer(new byte[] {command}),
                within("exchange", () -> ups.exchange(command, ChronoUnit.FOREVER.getDuration())));
    }

    /** The deadline ends the write's wait for an answer owed to an earlier message: nothing is sent. */
    @Test
    void aDeadlineThatPassesWhileTheWriteWaitsForAnOwedAnswerIsDeadlineAndSendsNothing() throws Exception {
        emulator.addNode(new Node());
        Ups ups = open();
        assertEquals(Reason.NO_ANSWER, failure("exchange", () -> ups.exchange(MESSAGE)).reason());

        // The queue is free: the write begins at once, and would wait about a second for the owed answer.
        long start = System.nanoTime();
        CallThread.Outcome outcome = CallThread.start("late", () -> ups.exchange(QUEUED, Duration.ofMillis(50)))
                .outcome(PATIENCE_MS);

        assertEquals(Reason.DEADLINE, outcome.reason(), outcome.toString());
        assertEquals("Norvia UPS SN0001 (HID\\Vid_0b2c&Pid_0001\\SN0001): the exchange's deadline of 50 ms passed"
                + " while its write waited for the answer owed to an earlier message; nothing was sent",
                outcome.failure().getMessage());
        long millis = millisSince(start, outcome.endNanos());
        assertTrue(millis >= 50 && millis < 800, "ended after " + millis + " ms (the owed wait is about 1,100 ms)");
        assertEquals(1, emulator.outputReports(HIDDEV0).size(), "reports sent: the late one sent none");
        exchangesOnOnceTheOwedAnswerIsPast(ups);
    }

    /** Once the message is sent, the read waits only until the deadline, and then the exchange has no answer. */
    @Test
    void aDeadlineThatPassesWhileTheReadWaitsIsNoAnswerAtTheDeadline() throws Exception {
        emulator.addNode(new Node());
        Ups ups = open();

        long start = System.nanoTime();
        CallThread.Outcome outcome = CallThread.start("short", () -> ups.exchange(MESSAGE, Duration.ofMillis(50)))
                .outcome(PATIENCE_MS);

        assertEquals(Reason.NO_ANSWER, outcome.reason(), outcome.toString());
        long millis = millisSince(start, outcome.endNanos());
        assertTrue(millis >= 50 && millis < 350, "ended after " + millis + " ms (a read waits 400 ms)");
        assertEquals(1, emulator.outputReports(HIDDEV0).size(), "the message was sent");
        exchangesOnOnceTheOwedAnswerIsPast(ups);
    }

    /**
     * The object exchanges on: without a deadline, the next exchange waits out the answer still owed and is
     * answered. (It leaves the node with no answer owed, which the next test's deadlines would meet.)
     */
    private void exchangesOnOnceTheOwedAnswerIsPast(Ups ups) throws Exception {
        emulator.answerWithEcho(HIDDEV0);
        assertArrayEquals(echoAnswer(MESSAGE), within("exchange", () -> ups.exchange(MESSAGE)));
    }

    @Test
    void aZeroDeadlineHasPassedAtOnceAndANegativeOneIsRefused() throws Exception {
        emulator.addEchoingUps();
        Ups ups = open();

        assertEquals(Reason.DEADLINE, failure("exchange", () -> ups.exchange(MESSAGE, Duration.ZERO)).reason());
        assertEquals(Reason.DEADLINE, failure("exchange", () -> ups.exchange((byte) 1, Duration.ZERO)).reason());
        assertThrows(IllegalArgumentException.class, () -> ups.exchange(MESSAGE, Duration.ofNanos(-1)));
        assertThrows(NullPointerException.class, () -> ups.exchange(MESSAGE, null));
        assertEquals(0, emulator.outputReports(HIDDEV0).size(), "reports sent");
        // The object still exchanges with a deadline. Its write may first wait for the node's turn (a close(2)
        // of the last test's object still running on a loaded machine), so the deadline is not the bound tested.
        assertArrayEquals(echoAnswer(MESSAGE), within("exchange", () -> ups.exchange(MESSAGE, Duration.ofSeconds(4))));
    }
}
