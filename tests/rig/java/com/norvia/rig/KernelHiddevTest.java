package com.norvia.rig;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.norvia.components.PolybeamSlave.protocols.usb.NorviaUsb;
import com.norvia.components.PolybeamSlave.protocols.usb.UsbUps;
import com.norvia.usb.Ups;
import com.norvia.usb.UpsException;
import java.nio.ByteBuffer;
import java.time.Duration;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HexFormat;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.Set;
import java.util.TreeSet;
import java.util.concurrent.Callable;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;
import org.junit.jupiter.api.extension.ExtendWith;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.api.function.ThrowingSupplier;

/**
 * The library against the kernel's own usbhid and hiddev drivers, with the rig's gadget playing
 * the UPS (ups-gadget.c). Runs inside the rig's virtual machine only. The gadget sends a report of
 * its own every 50 ms throughout, as a real UPS does; a test that places such reports itself
 * stops that timer, and each test ends with it running again.
 */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
@ExtendWith(FailureTime.class)
class KernelHiddevTest {
    private static final String PATH_TEXT =
            String.format("HID\\Vid_0b2c&Pid_%04x\\%s\n", UpsGadget.PRODUCT_ID, UpsGadget.SERIAL);

    /**
     * Closing waits at most 2 s for the listening task to end and then goes on without it, leaving
     * its thread behind; a close within this time is one that stopped the task.
     */
    private static final Duration PROMPT_CLOSE = Duration.ofMillis(1900);

    /**
     * The most any one call into the library may take here (a read waits 400 ms): beyond it the
     * call hangs, and the test fails naming it.
     */
    private static final Duration CALL_LIMIT = Duration.ofSeconds(4);

    /** The most a held-back answer of the gadget may take beyond its delay. */
    private static final int ANSWER_LIMIT_MS = 3000;

    /**
     * How long the gadget takes no output report while a write waits in the kernel (which gives up
     * on a report after 10 s): long enough for a reconnect to reach the kernel's open behind it, after
     * its close has waited its bound for the descriptor's close(2), which waits behind the write too.
     */
    private static final int STALL_MS = 8000;

    /** A close while another thread's write waits in the kernel for the device returns within this. */
    private static final Duration CLOSE_WHILE_A_WRITE_WAITS = Duration.ofMillis(2500);

    /**
     * Messages each of two threads writes at once; the guest job may pass fewer where the
     * machine is emulated too slowly for the default.
     */
    private static final int PARALLEL_MESSAGES = Integer.getInteger("rig.parallelMessages", 4000);

    /**
     * The two threads' writes have stalled when neither finished a write for this long. A write
     * takes 12 to 13 ms in the x86, arm64 and armhf guests (twice that on a busy host), and at
     * most the kernel's 10 s for a report the device does not take plus 1.5 s for an owed answer;
     * how long all of them take is no concern of this test.
     */
    private static final long PARALLEL_STALL_MS = 15_000;

    private final NorviaUsb norviaUsb = new NorviaUsb();
    private final UsbUps ups = new UsbUps();
    private final UpsGadget gadget = new UpsGadget();
    private final Random random = new Random(20240611);
    private long handle;
    private long secondHandle;

    @AfterEach
    void closeAndRestoreTheGadget() throws Exception {
        try {
            // An answer still held back would reach the next test's objects; the host takes it
            // only while a descriptor is open.
            gadget.command("answer");
            gadget.speakEvery(UpsGadget.SPEAK_PERIOD_MS);
            gadget.awaitNoAnswerWaiting(ANSWER_LIMIT_MS);
        } finally {
            for (long open : new long[] {handle, secondHandle}) {
                if (open != 0) {
                    within("closePowerDevice after the test", () -> ups.closePowerDevice(open));
                }
            }
        }
    }

    /** Runs one call into the library, failing the test if it has not returned within CALL_LIMIT. */
    private static <T> T within(String call, ThrowingSupplier<T> body) {
        return assertTimeoutPreemptively(CALL_LIMIT, body, () -> call + " hung: no return within " + CALL_LIMIT);
    }

    /** A discovery that finds the gadget, then a new device object opened on it. */
    private void discoverAndOpen() {
        List<NorviaUsb.Device> devices = norviaUsb.discover();
        assertEquals(1, devices.size(), "devices discovered");
        handle = createAndOpen("openPowerDevice");
    }

    private long createAndOpen(String what) {
        long object = ups.create("", "");
        assertNotEquals(0L, object, what + ": create");
        assertTrue(within(what, () -> ups.openPowerDevice(object)), what);
        return object;
    }

    /** A message of all 63 bytes, so the report the kernel sends holds nothing of earlier ones. */
    private byte[] message() {
        byte[] message = new byte[UpsGadget.DATA_LENGTH];
        random.nextBytes(message);
        return message;
    }

    /** A row is 0x89 followed by the 63 data bytes of the answer. */
    private static void assertRow(byte[] expectedAnswer, ByteBuffer row, String what) {
        assertNotNull(row, what + ": no row");
        assertTrue(row.isDirect(), what + ": not a direct buffer");
        assertEquals(UsbUps.ROW_LENGTH, row.capacity(), what + ": row length");
        byte[] bytes = new byte[UsbUps.ROW_LENGTH];
        row.duplicate().get(bytes);
        assertEquals((byte) 0x89, bytes[0], what + ": report ID");
        byte[] data = new byte[UpsGadget.DATA_LENGTH];
        System.arraycopy(bytes, 1, data, 0, data.length);
        assertArrayEquals(expectedAnswer, data, what + ": answer bytes");
    }

    private void write(long object, byte[] message, String what) {
        assertTrue(within(what + ": writeMultiByteMessage", () -> ups.writeMultiByteMessage(object, message)),
                what + ": write");
    }

    private ByteBuffer read(long object, String what) {
        return within(what + ": readPolybeamRow", () -> ups.readPolybeamRow(object));
    }

    /** A write and the read after it, which gives the row answering this very write. */
    private void exchange(long object, byte[] message, String what) {
        write(object, message, what);
        assertRow(UpsGadget.answer(message), read(object, what), what);
    }

    private void exchange(byte[] message, String what) {
        exchange(handle, message, what);
    }

    /** A few exchanges in a row, each of which must get its own row. */
    private void exchangesGetTheirOwnRows(String what) {
        for (int k = 0; k < 3; ++k) {
            exchange(message(), what + ", exchange " + k);
        }
    }

    /** The read ends after its 400 ms with no row. */
    private void assertNoRow(long object, String what) {
        assertNull(read(object, what), what + ": a row");
    }

    /** A read that may end with no row, but whose row, if it gives one, answers {@code message}. */
    private void assertOwnRowOrNone(long object, byte[] message, String what) {
        ByteBuffer row = read(object, what);
        if (row != null) {
            assertRow(UpsGadget.answer(message), row, what);
        }
    }

    @Test
    @Order(1)
    void discoveryReportsTheGadgetWithItsPathTextAndSerial() {
        List<NorviaUsb.Device> devices = norviaUsb.discover();
        assertEquals(1, devices.size(), "devices discovered");
        assertEquals(PATH_TEXT, devices.get(0).pathText);
        assertEquals(UpsGadget.SERIAL, devices.get(0).serial);
    }

    @Test
    @Order(2)
    void openReadsTheDeviceIds() {
        discoverAndOpen();
        assertTrue(ups.isPowerDeviceOpen(handle));
        assertEquals((short) UpsGadget.VENDOR_ID, ups.getVendorID(handle));
        assertEquals((short) UpsGadget.PRODUCT_ID, ups.getProductID(handle));
    }

    /**
     * A close while the listening pass waits on the node for an answer that never comes: the
     * close wakes it and is prompt, and the object opens and exchanges again.
     */
    @Test
    @Order(3)
    void closeWhileThePassWaitsForTheDeviceIsPromptAndTheNextOpenWorks() throws Exception {
        discoverAndOpen();
        for (int cycle = 0; cycle < 3; ++cycle) {
            String close = "close " + cycle + " while the pass waits for the device";
            gadget.command("drop-next");
            write(handle, message(), "unanswered write " + cycle);
            // The read's 400 ms leave the pass in its wait on the node.
            assertNoRow(handle, "read of the unanswered write " + cycle);
            assertTimeoutPreemptively(PROMPT_CLOSE, () -> assertTrue(ups.closePowerDevice(handle), close),
                    () -> close + " took longer than " + PROMPT_CLOSE);
            assertFalse(ups.isPowerDeviceOpen(handle), "open after " + close);
            assertTrue(within("open after " + close, () -> ups.openPowerDevice(handle)), "open after " + close);
            exchange(message(), "exchange after " + close);
        }
    }

    @Test
    @Order(4)
    void hundredExchangesInARowCarryEveryAnsweredByte() throws Exception {
        discoverAndOpen();
        long reportsBefore = gadget.reportsReceived();
        for (int k = 0; k < 100; ++k) {
            exchange(message(), "exchange " + k);
        }
        assertEquals(100, gadget.reportsReceived() - reportsBefore, "output reports that reached the gadget");
    }

    /**
     * A one-byte command sets the report's first byte; the kernel sends its copy of the whole
     * report, so the other 62 bytes are what the full message before it left there.
     */
    @Test
    @Order(5)
    void oneByteCommandsGoOutAsTheFirstByteOfTheReport() {
        discoverAndOpen();
        byte[] report = message();
        exchange(report, "full message");

        report[0] = (byte) 0xC3;
        assertTrue(within("writeSingleByteCommand", () -> ups.writeSingleByteCommand(handle, (byte) 0xC3)),
                "writeSingleByteCommand");
        assertRow(UpsGadget.answer(report), read(handle, "single-byte command"), "single-byte command");

        report[0] = (byte) 0x01;
        write(handle, new byte[] {0x01}, "one-byte message");
        assertRow(UpsGadget.answer(report), read(handle, "one-byte message"), "one-byte message");
    }

    @Test
    @Order(6)
    void unansweredWriteReadsNullAndTheNextExchangeGetsItsOwnRow() throws Exception {
        discoverAndOpen();
        exchange(message(), "before");
        gadget.command("silent");
        write(handle, message(), "unanswered write");
        assertNoRow(handle, "read without an answer");
        gadget.command("answer");
        exchange(message(), "after");
    }

    /**
     * An answer later than the 400 ms read: that read gives nothing, and the row comes to a read
     * after the answer arrived, once, as no write came in between. The gadget holds the answer
     * back until the first read has timed out, however slow the machine.
     */
    @Test
    @Order(7)
    void answerLaterThanTheReadComesToTheNextReadOnce() throws Exception {
        discoverAndOpen();
        String what = "answer held back";
        long answers = gadget.answersSent();
        gadget.command("hold-next");
        byte[] late = message();
        write(handle, late, what + ": late write");
        assertNoRow(handle, what + ": read before the late answer");
        gadget.command("release");
        gadget.awaitAnswersSent(answers + 1, ANSWER_LIMIT_MS);
        assertRow(UpsGadget.answer(late), read(handle, what + ": read after the late answer"), what + ": late answer");
        assertNoRow(handle, what + ": second read of the late answer");
        exchangesGetTheirOwnRows(what + ": after the late answer");
    }

    /**
     * An answer nobody read is dropped by the next write, whether it is already published as a
     * row or still on its way into one: the write's read gives the write's own row. The first
     * round writes once the pass has published the unread answer and waits for the next write,
     * as the kernel shows the pass's thread asleep; the second writes as soon as the answer has
     * left the gadget, mostly while the pass still holds it (the pass publishes some 10 ms after
     * the records came). Either way the outcome must be the same.
     */
    @Test
    @Order(8)
    void writeAfterAnUnreadAnswerGetsItsOwnRow() throws Exception {
        discoverAndOpen();

        String what = "write after the unread answer was published";
        Set<String> pollingBefore = KernelThreads.asleepIn(KernelThreads.POLL);
        long answers = gadget.answersSent();
        gadget.command("hold-next");
        write(handle, message(), "unread write");
        String pass = awaitNewThreadAsleepIn(KernelThreads.POLL, pollingBefore,
                "the listening pass waiting for the held answer");
        gadget.command("release");
        gadget.awaitAnswersSent(answers + 1, ANSWER_LIMIT_MS);
        awaitAsleepIn(pass, KernelThreads.FUTEX,
                "the listening pass publishing the unread answer and waiting for the next write");
        exchange(message(), what);
        assertNoRow(handle, what + ", second read");

        what = "write right after the unread answer came";
        answers = gadget.answersSent();
        write(handle, message(), "unread write");
        gadget.awaitAnswersSent(answers + 1, ANSWER_LIMIT_MS);
        exchange(message(), what);
        assertNoRow(handle, what + ", second read");

        exchangesGetTheirOwnRows("after the unread answers");
    }

    /** Waits until exactly one thread not in {@code before} sleeps in {@code place}, and names it. */
    private static String awaitNewThreadAsleepIn(String place, Set<String> before, String what) throws Exception {
        return awaitNewThreadAsleepIn(place, before, what, CALL_LIMIT);
    }

    /** The same, waiting at most {@code limit}. */
    private static String awaitNewThreadAsleepIn(String place, Set<String> before, String what, Duration limit)
            throws Exception {
        Set<String> found = new TreeSet<>();
        if (!newThreadAsleepIn(place, before, limit, found)) {
            fail(what + ": not one new thread asleep in " + place + " within " + limit + " but " + found
                    + "; this process's threads: " + KernelThreads.sleepingPlaces());
        }
        return found.iterator().next();
    }

    /** True once exactly one thread not in {@code before} sleeps in {@code place} (put in {@code found}). */
    private static boolean newThreadAsleepIn(String place, Set<String> before, Duration limit, Set<String> found)
            throws Exception {
        return Await.until(() -> {
            found.clear();
            found.addAll(KernelThreads.asleepIn(place));
            found.removeAll(before);
            return found.size() == 1;
        }, limit.toMillis());
    }

    /** Waits until thread {@code tid} sleeps in {@code place}. */
    private static void awaitAsleepIn(String tid, String place, String what) throws Exception {
        boolean asleep = Await.until(() -> {
            String where = KernelThreads.sleepingPlaceOf(tid);
            return where != null && where.contains(place);
        }, CALL_LIMIT.toMillis());
        if (!asleep) {
            fail(what + ": thread " + tid + " not asleep in " + place + " within " + CALL_LIMIT + " but in "
                    + KernelThreads.sleepingPlaceOf(tid));
        }
    }

    /**
     * A retry after a read that timed out, the first write's answer held back by the gadget so
     * that the read surely times out however slow the machine: an answer that comes once the read
     * has timed out and before the retry goes out is finished with before the retry's own; one that
     * comes after the retry's own answer (the retry's write waits at most 1.5 s from the late
     * write's report for it, then goes) is dropped by the next write rather than given to anyone.
     * Either way the retry's read gives the retry's row.
     */
    @Test
    @Order(9)
    void retryAfterATimedOutReadGetsItsOwnRowWhetherTheLateAnswerComesBeforeOrAfterIt() throws Exception {
        discoverAndOpen();
        for (boolean beforeTheRetry : new boolean[] {true, false}) {
            String what = beforeTheRetry ? "late answer before the retry" : "late answer after the retry's";
            long answers = gadget.answersSent();
            long lateReport = gadget.reportsReceived();
            gadget.command("hold-next");
            write(handle, message(), what + ": late write");
            assertNoRow(handle, what + ": read of the late write");
            if (beforeTheRetry) {
                gadget.command("release");
                gadget.awaitAnswersSent(answers + 1, ANSWER_LIMIT_MS);
            }

            exchange(message(), what + ": retry");
            assertEquals(beforeTheRetry ? 1 : 0,
                    gadget.answersBegunBefore(lateReport + 1) - gadget.answersBegunBefore(lateReport),
                    what + ": answers the gadget began to send between the late write's report and the retry's");
            if (!beforeTheRetry) gadget.command("release");
            gadget.awaitAnswersSent(answers + 2, ANSWER_LIMIT_MS);
            assertNoRow(handle, what + ": read after both answers came");
            exchangesGetTheirOwnRows(what + ", after both answers");
        }
    }

    /**
     * Lost answers: each read gives nothing, and the exchanges after them get their own rows;
     * one lost answer, then two in a row, the second written while the first is still owed.
     */
    @Test
    @Order(10)
    void lostAnswersReadNullAndTheNextExchangesGetTheirOwnRows() throws Exception {
        discoverAndOpen();
        exchange(message(), "before");
        for (int lost = 1; lost <= 2; ++lost) {
            String what = lost + " lost answer(s) in a row";
            long reports = gadget.reportsReceived();
            long answers = gadget.answersSent();
            for (int k = 0; k < lost; ++k) {
                gadget.command("drop-next");
                write(handle, message(), what + ": write " + k + " whose answer is lost");
                assertNoRow(handle, what + ": read of lost answer " + k);
            }
            assertEquals(reports + lost, gadget.reportsReceived(), what + ": output reports that reached the gadget");
            assertEquals(answers, gadget.answersSent(), what + ": answers sent");
            exchangesGetTheirOwnRows("after " + what);
        }
    }

    /**
     * One answer 450 ms late, then every answer 100 ms after its report, and the host writing
     * again as soon as each read returns: the late answer comes while the next write is on its
     * way, and each later answer while the host is about to write. Every read after the late one
     * gives its own write's row; none is taken by the write after it.
     */
    @Test
    @Order(11)
    void afterALateAnswerSlowAnswersEachReachTheirOwnRead() throws Exception {
        discoverAndOpen();
        exchange(message(), "before");
        long reports = gadget.reportsReceived();
        gadget.command("delay 100");
        gadget.command("delay-next 450");
        byte[] late = message();
        write(handle, late, "late write");
        assertOwnRowOrNone(handle, late, "read of the late write");
        final int rounds = 12;
        for (int round = 0; round < rounds; ++round) {
            exchange(message(), "round " + round + " after the late answer");
        }
        assertEquals(reports + 1 + rounds, gadget.reportsReceived(), "output reports that reached the gadget");
    }

    /**
     * The UPS's reports of its own (one record of another usage each) beside an answer: one sent
     * right before the answer, so that the pass reads it and the answer's first records together;
     * some sent while the answer is held back, so that they wake the pass first; some queued unread
     * on the descriptor since the last exchange. Each time the read gives the write's own row, and
     * a second read none. The gadget's timer is stopped: only these reports come.
     */
    @Test
    @Order(12)
    void reportsTheUpsSendsOnItsOwnNeitherBecomeNorSpoilTheRow() throws Exception {
        discoverAndOpen();
        gadget.stopSpeaking();
        exchange(message(), "before");

        String what = "a report of its own right before the answer";
        long spoken = gadget.spokenSent();
        gadget.command("speak-before-next");
        exchange(message(), what);
        assertEquals(spoken + 1, gadget.spokenSent(), what + ": reports of its own sent");
        assertNoRow(handle, what + ", second read");

        what = "reports of its own while the answer is held back";
        long answers = gadget.answersSent();
        gadget.command("hold-next");
        byte[] held = message();
        write(handle, held, what + ": write");
        speakAndStop(3);
        gadget.command("release");
        gadget.awaitAnswersSent(answers + 1, ANSWER_LIMIT_MS);
        assertRow(UpsGadget.answer(held), read(handle, what), what);
        assertNoRow(handle, what + ", second read");

        what = "reports of its own queued unread since the last exchange";
        speakAndStop(3);
        exchange(message(), what);
        assertNoRow(handle, what + ", second read");
        exchangesGetTheirOwnRows("after the reports of its own");
    }

    /** Lets the gadget send {@code count} reports of its own, 20 ms apart, then stops its timer. */
    private void speakAndStop(int count) throws Exception {
        long spoken = gadget.spokenSent();
        gadget.speakEvery(20);
        try {
            gadget.awaitSpokenSent(spoken + count, ANSWER_LIMIT_MS);
        } finally {
            gadget.stopSpeaking();
        }
    }

    /**
     * Two objects open on the node at once: every answer reaches both descriptors, and each
     * object's read still gives its own write's row, whichever object was used before.
     */
    @Test
    @Order(13)
    void twoObjectsOnTheNodeUsedInTurnGetTheirOwnRows() {
        discoverAndOpen();
        secondHandle = createAndOpen("openPowerDevice of the second object");
        exchange(handle, message(), "first object, alone");
        for (int turn = 0; turn < 4; ++turn) {
            exchange(secondHandle, message(), "second object, turn " + turn);
            exchange(handle, message(), "first object, turn " + turn);
        }
        exchange(handle, message(), "first object again");
        exchange(secondHandle, message(), "second object after two of the first");
        assertNoRow(handle, "first object's read without a write");
        assertNoRow(secondHandle, "second object's read without a write");
    }

    /**
     * Two threads writing on two objects at once, no reads: every output report the gadget
     * received is one of the messages written, each exactly once. A report mixing two messages, or
     * one message sent twice in place of another, would show here.
     */
    @Test
    @Order(14)
    void twoThreadsWritingOnTwoObjectsAtOnceSendEachMessageWhole() throws Exception {
        discoverAndOpen();
        secondHandle = createAndOpen("openPowerDevice of the second object");
        long first = gadget.reportsReceived();
        List<ParallelWriter> writers = List.of(new ParallelWriter(1, handle), new ParallelWriter(2, secondHandle));
        CountDownLatch start = new CountDownLatch(1);
        ExecutorService threads = Executors.newFixedThreadPool(writers.size());
        try {
            List<Future<?>> running = new ArrayList<>();
            for (ParallelWriter writer : writers) {
                running.add(threads.submit(() -> writer.run(start)));
            }
            start.countDown();
            long progress = -1;
            long stallEnds = 0;
            for (Future<?> writer : running) {
                while (true) {
                    try {
                        writer.get(1, TimeUnit.SECONDS);
                        break;
                    } catch (TimeoutException notYet) {
                        long done = writers.stream().mapToLong(w -> w.done.get()).sum();
                        if (done != progress) {
                            progress = done;
                            stallEnds = System.nanoTime() + PARALLEL_STALL_MS * 1_000_000L;
                        } else if (System.nanoTime() - stallEnds > 0) {
                            fail("the two writers finished no write for " + PARALLEL_STALL_MS + " ms: " + writers);
                        }
                    }
                }
            }
        } finally {
            threads.shutdownNow();
        }
        System.out.println("rig: two threads wrote " + writers);

        Map<String, Integer> unreceived = new HashMap<>();
        for (ParallelWriter writer : writers) {
            assertEquals(0, writer.failed.get(), "writes that failed: " + writer);
            for (byte[] message : writer.written) {
                unreceived.merge(HexFormat.of().formatHex(message), 1, Integer::sum);
            }
        }
        gadget.awaitNoAnswerWaiting(ANSWER_LIMIT_MS);
        List<String> notWritten = new ArrayList<>();
        List<byte[]> received = gadget.reportsReceivedSince(first);
        for (byte[] report : received) {
            String hex = HexFormat.of().formatHex(report);
            if (unreceived.merge(hex, -1, Integer::sum) < 0) {
                notWritten.add(hex);
            }
        }
        unreceived.values().removeIf(left -> left <= 0);
        assertTrue(notWritten.isEmpty(), notWritten.size() + " of " + received.size()
                + " reports received were no message written (or one received twice), e.g. "
                + notWritten.subList(0, Math.min(3, notWritten.size())));
        assertTrue(unreceived.isEmpty(), unreceived.size() + " messages written never reached the gadget, e.g. "
                + unreceived.keySet().stream().limit(3).toList());
        assertEquals(2L * PARALLEL_MESSAGES, received.size(), "output reports that reached the gadget");
    }

    /**
     * One thread's writes on one object: message k is the writer's number, k in four bytes and
     * 58 random bytes, all 63 set, so that the kernel's copy of the report holds nothing of
     * another message once it is set.
     */
    private final class ParallelWriter {
        final int number;
        final long object;
        final List<byte[]> written = new ArrayList<>();
        final AtomicInteger done = new AtomicInteger();
        final AtomicInteger failed = new AtomicInteger();

        ParallelWriter(int number, long object) {
            this.number = number;
            this.object = object;
        }

        void run(CountDownLatch start) {
            Random bytes = new Random(number);
            try {
                start.await();
            } catch (InterruptedException stopped) {
                return;
            }
            for (int k = 0; k < PARALLEL_MESSAGES && !Thread.currentThread().isInterrupted(); ++k) {
                byte[] message = new byte[UpsGadget.DATA_LENGTH];
                bytes.nextBytes(message);
                message[0] = (byte) number;
                ByteBuffer.wrap(message, 1, 4).putInt(k);
                if (ups.writeMultiByteMessage(object, message)) {
                    written.add(message);
                } else {
                    failed.incrementAndGet();
                }
                done.incrementAndGet();
            }
        }

        @Override
        public String toString() {
            return "writer " + number + ": " + done.get() + " of " + PARALLEL_MESSAGES + " written, " + failed.get()
                    + " failed";
        }
    }

    /**
     * The gadget takes no output report for 8 s, so a write's HIDIOCSREPORT waits in the kernel
     * (which holds the node's lock meanwhile): a close from another thread returns within 2.5 s
     * all the same, and once the write has returned the object opens and exchanges again.
     */
    @Test
    @Order(15)
    void closeWhileAnotherThreadsWriteWaitsInTheKernelIsPrompt() throws Exception {
        discoverAndOpen();
        exchange(message(), "before the stall");
        // Its answer would come once no descriptor is open, and reach the next one opened.
        gadget.command("drop-next");
        byte[] stalled = message();
        ExecutorService writerThread = Executors.newSingleThreadExecutor();
        try {
            Future<Boolean> write = startWriteHeldInTheKernel(writerThread,
                    () -> ups.writeMultiByteMessage(handle, stalled));
            promptClose(() -> assertTrue(ups.closePowerDevice(handle), "close while the write waits"),
                    CLOSE_WHILE_A_WRITE_WAITS, "close while another thread's write waits in the kernel");
            assertFalse(ups.isPowerDeviceOpen(handle), "open after the close");
            afterTheStall(write, "the stalled write");
        } finally {
            writerThread.shutdownNow();
        }

        assertTrue(within("open after the stalled write", () -> ups.openPowerDevice(handle)),
                "open after the stalled write");
        exchange(message(), "exchange after the stalled write");
        assertTimeoutPreemptively(PROMPT_CLOSE, () -> assertTrue(ups.closePowerDevice(handle), "close"),
                () -> "close after the stalled write took longer than " + PROMPT_CLOSE);
        assertTrue(within("second open after the stalled write", () -> ups.openPowerDevice(handle)),
                "second open after the stalled write");
        exchangesGetTheirOwnRows("after the stalled write");
    }

    /**
     * A close of an object whose open waits in the kernel behind another object's write: the gadget
     * takes no output report for 8 s, so the first object's HIDIOCSREPORT holds the node's lock and
     * the second object's open(2) waits for it. A third thread closes the second object within
     * 2.5 s; its open returns false once the kernel lets it go on and leaves it closed, the first
     * object's write goes out and gets its own row, and both objects exchange again.
     */
    @Test
    @Order(16)
    void closeWhileTheOpenWaitsInTheKernelBehindAnotherObjectsWriteIsPrompt() throws Exception {
        discoverAndOpen();
        exchange(message(), "before the stall");
        long second = ups.create("", "");
        assertNotEquals(0L, second, "create of the second object");
        secondHandle = second;
        byte[] stalled = message();
        ExecutorService threads = Executors.newFixedThreadPool(2);
        try {
            Future<Boolean> write = startWriteHeldInTheKernel(threads, () -> ups.writeMultiByteMessage(handle, stalled));
            Set<String> openingBefore = KernelThreads.asleepIn(KernelThreads.NODE_OPEN);
            Future<Boolean> open = threads.submit(() -> ups.openPowerDevice(second));
            awaitNewThreadAsleepIn(KernelThreads.NODE_OPEN, openingBefore,
                    "the second object's open waiting in the kernel behind the write");
            promptClose(() -> ups.closePowerDevice(second), CLOSE_WHILE_A_WRITE_WAITS,
                    "close of the second object while its open waits in the kernel");
            assertFalse(ups.isPowerDeviceOpen(second), "second object open right after its close");
            assertFalse(afterTheStall(open, "the second object's open"), "the second object's open after its close");
            assertFalse(ups.isPowerDeviceOpen(second), "second object open once its open returned");
            assertTrue(afterTheStall(write, "the first object's stalled write"), "the first object's stalled write");
        } finally {
            threads.shutdownNow();
        }
        assertRow(UpsGadget.answer(stalled), read(handle, "the stalled write"), "the stalled write");
        exchangesGetTheirOwnRows("first object after the stalled write");
        assertTrue(within("second object's open after the stall", () -> ups.openPowerDevice(second)),
                "second object's open after the stall");
        exchange(second, message(), "second object after the stall");
        exchange(handle, message(), "first object beside the second");
    }

    /**
     * The same through the Java API: one object's exchange waits in the kernel while the gadget takes
     * no output report, and another object's reconnect, which closes and looks for the UPS again,
     * waits in the kernel behind it. Closing the reconnecting object returns within 2.5 s; the
     * reconnect then ends with CLOSED, and the first object's exchange gets its own answer.
     */
    @Test
    @Order(17)
    void apiCloseWhileTheReconnectWaitsInTheKernelIsPrompt() throws Exception {
        try (Ups first = Ups.openFirst(); Ups reconnecting = Ups.openFirst()) {
            byte[] before = message();
            assertArrayEquals(UpsGadget.answer(before), first.exchange(before), "first object before the stall");
            ExecutorService threads = Executors.newFixedThreadPool(2);
            try {
                byte[] stalled;
                Future<byte[]> exchange;
                Future<Void> reconnect;
                for (int attempt = 1; ; ++attempt) {
                    byte[] held = message();
                    stalled = held;
                    exchange = startWriteHeldInTheKernel(threads, () -> first.exchange(held));
                    Set<String> openingBefore = KernelThreads.asleepIn(KernelThreads.NODE_OPEN);
                    reconnect = threads.submit(() -> {
                        reconnecting.reconnect(Duration.ofSeconds(30));
                        return null;
                    });
                    // The reconnect closes first, and its close waits up to 2 s for the descriptor's close(2).
                    Set<String> found = new TreeSet<>();
                    if (newThreadAsleepIn(KernelThreads.NODE_OPEN, openingBefore,
                            CALL_LIMIT.plus(CLOSE_WHILE_A_WRITE_WAITS), found)) {
                        break;
                    }
                    // The window is only as long as the stall: a loaded machine can keep the reconnect from the
                    // kernel until the write went out. Both then end as usual, and the stall is made again.
                    String missed = "the reconnect that reached the kernel after stall " + attempt;
                    Map<String, String> places = KernelThreads.sleepingPlaces();
                    assertArrayEquals(UpsGadget.answer(held), afterTheStall(exchange, "the stalled exchange"),
                            "the exchange of stall " + attempt);
                    afterTheStall(reconnect, missed);
                    if (attempt == 3) {
                        fail("the reconnect waiting in the kernel behind the exchange: not one new thread asleep in "
                                + KernelThreads.NODE_OPEN + " within " + CALL_LIMIT.plus(CLOSE_WHILE_A_WRITE_WAITS)
                                + " in 3 stalls; the last time this process's threads were " + places);
                    }
                    System.out.println("rig: " + missed + "; holding it again");
                }
                promptClose(reconnecting::close, CLOSE_WHILE_A_WRITE_WAITS,
                        "Ups.close while its reconnect waits in the kernel");
                assertFalse(reconnecting.isOpen(), "the reconnecting object after its close");
                Future<Void> closedReconnect = reconnect;
                ExecutionException ended = assertThrows(ExecutionException.class,
                        () -> afterTheStall(closedReconnect, "the reconnect"), "the reconnect after the close");
                assertTrue(ended.getCause() instanceof UpsException, "the reconnect's end: " + ended.getCause());
                assertEquals(UpsException.Reason.CLOSED, ((UpsException) ended.getCause()).reason(),
                        "the reconnect's end: " + ended.getCause());
                assertArrayEquals(UpsGadget.answer(stalled), afterTheStall(exchange, "the stalled exchange"),
                        "the stalled exchange");
            } finally {
                threads.shutdownNow();
            }
            for (int k = 0; k < 3; ++k) {
                byte[] after = message();
                assertArrayEquals(UpsGadget.answer(after), first.exchange(after), "first object after the stall, " + k);
            }
        }
    }

    /**
     * Makes the gadget take no output report for STALL_MS, starts {@code write} on one of the
     * threads, and returns once that write waits in the kernel for the device to take its report.
     */
    private <T> Future<T> startWriteHeldInTheKernel(ExecutorService threads, Callable<T> write) throws Exception {
        Set<String> waitingBefore = KernelThreads.asleepIn(KernelThreads.HID_OUTPUT_WAIT);
        gadget.stallOutput(STALL_MS);
        Future<T> started = threads.submit(write);
        awaitNewThreadAsleepIn(KernelThreads.HID_OUTPUT_WAIT, waitingBefore,
                "the write waiting in the kernel for the device to take its report");
        return started;
    }

    /** The outcome of a call the stall held up: it ends within the stall and CALL_LIMIT more. */
    private static <T> T afterTheStall(Future<T> call, String what) throws Exception {
        long limitMs = STALL_MS + CALL_LIMIT.toMillis();
        try {
            return call.get(limitMs, TimeUnit.MILLISECONDS);
        } catch (TimeoutException hung) {
            fail(what + " had not returned " + limitMs + " ms after the stall began; this process's threads: "
                    + KernelThreads.sleepingPlaces());
            return null;
        }
    }

    /** Runs a close that must return within {@code limit}, and prints how long it took. */
    private static void promptClose(Executable close, Duration limit, String what) {
        long start = System.nanoTime();
        assertTimeoutPreemptively(limit, close, () -> what + " took longer than " + limit);
        System.out.printf("rig: %s returned in %.0f ms%n", what, (System.nanoTime() - start) / 1e6);
    }

    @Test
    @Order(18)
    void twentyOpenCloseCyclesSendNothingAndLeaveTheDeviceWorking() throws Exception {
        discoverAndOpen();
        long reportsBefore = gadget.reportsReceived();
        for (int cycle = 0; cycle < 20; ++cycle) {
            String close = "close " + cycle;
            assertTimeoutPreemptively(PROMPT_CLOSE, () -> assertTrue(ups.closePowerDevice(handle), close),
                    () -> close + " took longer than " + PROMPT_CLOSE);
            assertFalse(ups.isPowerDeviceOpen(handle), "open after close " + cycle);
            assertTrue(within("open " + cycle, () -> ups.openPowerDevice(handle)), "open " + cycle);
            assertTrue(ups.isPowerDeviceOpen(handle), "open " + cycle);
        }
        assertEquals(reportsBefore, gadget.reportsReceived(), "output reports sent by open and close");
        exchange(message(), "after the cycles");
    }

    /** The last test: it takes the gadget off the bus and back. */
    @Test
    @Order(19)
    void unplugWithTheDeviceOpenThenReplug() throws Exception {
        discoverAndOpen();
        exchange(message(), "before the unplug");

        gadget.command("unplug");
        assertTrue(gadget.awaitUnplugged(5000), "the kernel still has the device 5 s after the unplug");
        assertFalse(within("write to a gone device", () -> ups.writeMultiByteMessage(handle, message())),
                "write to a gone device");
        assertNoRow(handle, "read from a gone device");
        assertTimeoutPreemptively(PROMPT_CLOSE, () -> assertTrue(ups.closePowerDevice(handle), "close"),
                () -> "close of the gone device took longer than " + PROMPT_CLOSE);
        handle = 0;
        assertEquals(0, norviaUsb.discover().size(), "devices discovered while unplugged");

        gadget.command("replug");
        assertTrue(gadget.awaitPlugged(10000), "no hiddev node 10 s after the replug");
        List<NorviaUsb.Device> devices = norviaUsb.discover();
        assertEquals(1, devices.size(), "devices discovered after the replug");
        assertEquals(PATH_TEXT, devices.get(0).pathText);
        handle = createAndOpen("open after the replug");
        exchange(message(), "after the replug");
    }
}
