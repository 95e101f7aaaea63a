package com.norvia.test.natives;

import static com.norvia.test.emulator.UpsEmulator.HIDDEV0;
import static com.norvia.test.emulator.UpsEmulator.OUTPUT_REPORT_TYPE;
import static com.norvia.test.emulator.UpsEmulator.WRITE_REPORT_ID;
import static com.norvia.test.emulator.UpsEmulator.echoRow;
import static com.norvia.test.emulator.UpsEmulator.unsignedValues;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.norvia.test.emulator.UpsEmulator.Node;
import com.norvia.test.emulator.UpsEmulator.OutputReport;

import java.nio.ByteBuffer;
import java.util.Arrays;
import java.util.List;
import java.util.stream.Stream;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/** The message natives: writes, single-byte commands and reading the answer row. */
class MessageNativesTest extends EmulatedUpsTest {

    /** A message of n bytes whose values cover both halves of the byte range. */
    private static byte[] message(int length) {
        byte[] message = new byte[length];
        for (int i = 0; i < length; ++i)
            message[i] = (byte) (0xC5 + 37 * i);
        return message;
    }

    /** The row's 64 bytes, read without moving the buffer's position. */
    private static byte[] bytesOf(ByteBuffer row) {
        byte[] bytes = new byte[row.capacity()];
        row.get(0, bytes);
        return bytes;
    }

    private void assertOneReportCarrying(byte[] message) {
        assertTrue(emulator.waitForOutputReports(HIDDEV0, 1, PATIENCE_MS));
        List<OutputReport> reports = emulator.outputReports(HIDDEV0);
        assertEquals(1, reports.size(), "output reports: " + reports);
        assertEquals(OUTPUT_REPORT_TYPE, reports.get(0).reportType);
        assertEquals(WRITE_REPORT_ID, reports.get(0).reportId);
        assertArrayEquals(unsignedValues(message), reports.get(0).values);
    }

    private void assertNothingSent() {
        // The report ioctls are answered before a write returns: what is not recorded now never came.
        assertEquals(List.of(), emulator.outputReports(HIDDEV0).stream().map(OutputReport::toString).toList());
        assertEquals(0, emulator.ioctlCount(HIDDEV0, "HIDIOCSUSAGES"), "HIDIOCSUSAGES");
    }

    @ParameterizedTest(name = "{0} bytes")
    @ValueSource(ints = {1, 63})
    void messagesOfOneToSixtyThreeBytesAreSentAsOneReport(int length) {
        emulator.addEchoingUps();
        long handle = openDevice();
        byte[] message = message(length);

        assertTrue(ups.writeMultiByteMessage(handle, message));

        assertOneReportCarrying(message);
    }

    @ParameterizedTest(name = "{0} bytes")
    @ValueSource(ints = {0, 64, 255, 256})
    void messagesOfOtherLengthsAreRefusedAndNotSent(int length) {
        emulator.addEchoingUps();
        long handle = openDevice();
        byte[] message = message(length);

        assertFalse(ups.writeMultiByteMessage(handle, message));

        assertNothingSent();
        assertArrayEquals(message(length), message, "the array is left as it was");
    }

    @Test
    void aNullMessageIsRefused() {
        emulator.addEchoingUps();
        long handle = openDevice();

        assertFalse(ups.writeMultiByteMessage(handle, null));

        assertNothingSent();
    }

    @Test
    void singleByteCommandMinusOneIsSentAs255() {
        emulator.addEchoingUps();
        long handle = openDevice();

        assertTrue(ups.writeSingleByteCommand(handle, (byte) -1));

        assertOneReportCarrying(new byte[] {(byte) 0xFF});
        assertArrayEquals(new int[] {255}, emulator.outputReports(HIDDEV0).get(0).values);
    }

    @Test
    void writesOnAClosedDeviceFail() {
        emulator.addEchoingUps();
        long neverOpened = create();
        long closed = openDevice();
        assertTrue(ups.closePowerDevice(closed));

        for (long handle : new long[] {neverOpened, closed}) {
            assertFalse(ups.writeMultiByteMessage(handle, new byte[] {1, 2, 3}));
            assertFalse(ups.writeSingleByteCommand(handle, (byte) 7));
        }

        assertNothingSent();
    }

    @Test
    void readWithoutARowGivesNullAfterTheReadWait() {
        emulator.addNode(new Node());  // answers nothing
        long handle = openDevice();
        assertTrue(ups.writeMultiByteMessage(handle, new byte[] {0x10}));

        long start = System.nanoTime();
        ByteBuffer row = ups.readPolybeamRow(handle);
        long waitedMillis = (System.nanoTime() - start) / 1_000_000;

        assertNull(row);
        assertTrue(waitedMillis >= 390, "waited " + waitedMillis + " ms, the read waits 400 ms");
    }

    /** 64 answer bytes; the row carries the read report ID and the first 63 of them. */
    private static final byte[] ANSWER = message(64);

    static Stream<Arguments> answerShapes() {
        return Stream.of(
                Arguments.of("63 records in one read", new int[] {63}),
                Arguments.of("64 records in one read", new int[] {64}),
                Arguments.of("40 records, then 23", new int[] {40, 23}),
                Arguments.of("1 record, then 62", new int[] {1, 62}));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("answerShapes")
    void aWholeExchangeGivesTheAnswerBehindTheReadReportId(String shape, int[] batchSizes) {
        // An answer in two reads: parts that wait together are one kernel read, so one batch per read.
        emulator.addNode(batchSizes.length > 1 ? new Node().batchReads() : new Node());
        byte[][] batches = new byte[batchSizes.length][];
        for (int i = 0, from = 0; i < batchSizes.length; from += batchSizes[i], ++i)
            batches[i] = Arrays.copyOfRange(ANSWER, from, from + batchSizes[i]);
        emulator.scriptAnswer(HIDDEV0, 0, batches);
        long handle = openDevice();
        byte[] message = {0x01, 0x02, 0x0A};

        assertTrue(ups.writeMultiByteMessage(handle, message));
        ByteBuffer row = ups.readPolybeamRow(handle);

        assertNotNull(row, "row");
        assertTrue(row.isDirect(), "a direct buffer");
        assertEquals(64, row.capacity());
        byte[] expected = new byte[64];
        expected[0] = (byte) 0x89;
        System.arraycopy(ANSWER, 0, expected, 1, 63);
        assertArrayEquals(expected, bytesOf(row));
        assertOneReportCarrying(message);
    }

    @Test
    void closingWhileARowIsHalfReadEndsTheListeningAndTheNextOpenExchangesNormally() {
        emulator.addEchoingUps();
        emulator.scriptAnswer(HIDDEV0, 0, Arrays.copyOf(ANSWER, 40));  // the rest of the row never comes
        long handle = openDevice();
        assertTrue(ups.writeMultiByteMessage(handle, new byte[] {0x01}));
        assertTrue(emulator.waitForReads(HIDDEV0, 1, PATIENCE_MS), "the first part was read");

        assertTrue(ups.closePowerDevice(handle));
        assertEquals(0, emulator.openCount(HIDDEV0), "hiddev0 closed");
        assertNull(ups.readPolybeamRow(handle), "no row from the abandoned answer");

        assertTrue(ups.openPowerDevice(handle));
        byte[] message = {0x02, 0x03};
        assertTrue(ups.writeMultiByteMessage(handle, message));
        ByteBuffer row = ups.readPolybeamRow(handle);
        assertNotNull(row, "row after the reopen");
        assertArrayEquals(echoRow(message), bytesOf(row));
    }

    /**
     * As on a real node, both descriptors get every record: a report the UPS sends on its own, and each
     * object's answer. Each object's read still gives the answer to its own write.
     */
    @Test
    void twoObjectsOnTheNodeEachReadTheAnswerToTheirOwnWrite() {
        emulator.addNode(new Node());
        emulator.answerWithEcho(HIDDEV0);
        long first = openDevice();
        long second = create();
        assertTrue(ups.openPowerDevice(second), "openPowerDevice of the second object");
        assertEquals(2, emulator.openCount(HIDDEV0), "descriptors open on hiddev0");
        emulator.deliver(HIDDEV0, message(20));  // unasked, before any write

        byte[][] messages = {{0x01}, {0x02, 0x03}, {0x04, 0x05, 0x06}};
        long[] writers = {first, second, first};
        for (int i = 0; i < messages.length; ++i) {
            assertTrue(ups.writeMultiByteMessage(writers[i], messages[i]), "write " + i);
            ByteBuffer row = ups.readPolybeamRow(writers[i]);
            assertNotNull(row, "row of write " + i);
            assertArrayEquals(echoRow(messages[i]), bytesOf(row), "row of write " + i);
        }
        assertTrue(ups.closePowerDevice(second));
        assertTrue(ups.closePowerDevice(first));
    }

    @Test
    void twoReadsInTurnGiveTwoBuffersThatBothShowTheSecondRow() {
        emulator.addEchoingUps();
        long handle = openDevice();
        byte[] firstMessage = {0x11, 0x22};
        byte[] secondMessage = {0x33, 0x44, 0x55};

        assertTrue(ups.writeMultiByteMessage(handle, firstMessage));
        ByteBuffer first = ups.readPolybeamRow(handle);
        assertNotNull(first, "first row");
        assertArrayEquals(echoRow(firstMessage), bytesOf(first));

        assertTrue(ups.writeMultiByteMessage(handle, secondMessage));
        ByteBuffer second = ups.readPolybeamRow(handle);
        assertNotNull(second, "second row");

        assertNotSame(first, second);
        assertArrayEquals(echoRow(secondMessage), bytesOf(second));
        assertArrayEquals(echoRow(secondMessage), bytesOf(first), "the first buffer shows the second row");
    }
}
