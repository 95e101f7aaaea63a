package com.norvia.rig;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.norvia.components.PolybeamSlave.protocols.usb.NorviaUsb;
import com.norvia.components.PolybeamSlave.protocols.usb.UsbUps;
import java.nio.ByteBuffer;
import java.time.Duration;
import java.util.List;
import java.util.Random;
import java.util.Set;
import java.util.TreeSet;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;
import org.junit.jupiter.api.extension.ExtendWith;
import org.junit.jupiter.api.function.ThrowingSupplier;

/**
 * The library against the kernel's own usbhid and hiddev drivers, with the rig's gadget playing
 * the UPS (ups-gadget.c). Runs inside the rig's virtual machine only.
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
     * after the answer arrived, as no write came in between. The gadget holds back the next
     * answer only, or every answer until told otherwise.
     */
    @Test
    @Order(7)
    void answerLaterThanTheReadComesToTheNextReadOnce() throws Exception {
        discoverAndOpen();
        for (String lateness : new String[] {"delay-next 700", "delay 700"}) {
            long answers = gadget.answersSent();
            gadget.command(lateness);
            byte[] late = message();
            write(handle, late, lateness + ": late write");
            assertNoRow(handle, lateness + ": read before the late answer");
            gadget.awaitAnswersSent(answers + 1, 700 + ANSWER_LIMIT_MS);
            assertRow(UpsGadget.answer(late), read(handle, lateness + ": read after the late answer"),
                    lateness + ": late answer");
            assertNoRow(handle, lateness + ": second read of the late answer");
            gadget.command("answer");
            exchangesGetTheirOwnRows(lateness + ": after the late answer");
        }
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
        Set<String> found = new TreeSet<>();
        boolean one = Await.until(() -> {
            found.clear();
            found.addAll(KernelThreads.asleepIn(place));
            found.removeAll(before);
            return found.size() == 1;
        }, CALL_LIMIT.toMillis());
        if (!one) {
            fail(what + ": not one new thread asleep in " + place + " within " + CALL_LIMIT + " but " + found
                    + "; this process's threads: " + KernelThreads.sleepingPlaces());
        }
        return found.iterator().next();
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
     * A retry right after a read that timed out, while the first write's answer is still on its
     * way: the retry's read gives the retry's row, and the first answer, coming after it, is
     * dropped by the next write rather than given to anyone.
     */
    @Test
    @Order(9)
    void retryAfterATimedOutReadGetsItsOwnRowThoughTheLateAnswerFollows() throws Exception {
        discoverAndOpen();
        final int lateMs = 1500;  // far beyond the retry's whole exchange
        long answers = gadget.answersSent();
        gadget.command("delay-next " + lateMs);
        write(handle, message(), "late write");
        assertNoRow(handle, "read of the late write");

        exchange(message(), "retry");
        assertEquals(answers + 1, gadget.answersSent(),
                "answers sent when the retry's row was read: the late one must still be held back");
        gadget.awaitAnswersSent(answers + 2, lateMs + ANSWER_LIMIT_MS);
        assertNoRow(handle, "read after the late answer came");
        exchangesGetTheirOwnRows("after the late answer");
    }

    /** A lost answer: the read gives nothing, and the exchanges after it get their own rows. */
    @Test
    @Order(10)
    void lostAnswerReadsNullAndTheNextExchangesGetTheirOwnRows() throws Exception {
        discoverAndOpen();
        exchange(message(), "before");
        long reports = gadget.reportsReceived();
        long answers = gadget.answersSent();
        gadget.command("drop-next");
        write(handle, message(), "write whose answer is lost");
        assertNoRow(handle, "read of the lost answer");
        assertEquals(reports + 1, gadget.reportsReceived(), "output reports that reached the gadget");
        assertEquals(answers, gadget.answersSent(), "answers sent");
        exchangesGetTheirOwnRows("after the lost answer");
    }

    /**
     * Two objects open on the node at once: every answer reaches both descriptors, and each
     * object's read still gives its own write's row, whichever object was used before.
     */
    @Test
    @Order(11)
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

    @Test
    @Order(12)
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
    @Order(13)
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
