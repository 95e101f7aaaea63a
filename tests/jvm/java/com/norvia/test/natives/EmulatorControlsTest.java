package com.norvia.test.natives;

import static com.norvia.test.emulator.UpsEmulator.HIDDEV0;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.norvia.test.emulator.UpsEmulator;
import com.norvia.test.emulator.UpsEmulator.Node;

import java.io.File;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.Arrays;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;

import org.junit.jupiter.api.Test;

/**
 * The emulator's controls for the exchange core's tests, as a JUnit test reaches them: held writes and the
 * closes that wait for them, reads that find nothing, calls on closed descriptors. The JVM's own file
 * streams stand in for a second reader of the node.
 */
class EmulatorControlsTest extends EmulatedUpsTest {
    private static final String NODE_PATH = "/dev/usb/" + HIDDEV0;

    /** The nodes in /dev/usb, in name order. */
    private static String[] listed() {
        String[] names = new File("/dev/usb").list();
        Arrays.sort(names);
        return names;
    }

    @Test
    void pluggedDevicesTakeTheLowestFreeNumberAndAUpsAnswerNamesIt() throws Exception {
        assertEquals("hiddev0", emulator.plug("other", Node.otherVendorHid()));
        assertEquals("lp1", emulator.plug("printer", Node.usbPrinter()));
        assertEquals("hiddev2", emulator.plug("ups-a", Node.ups("SN0001")));
        assertArrayEquals(new String[] {"hiddev0", "hiddev2", "lp1"}, listed());
        emulator.unplugAndRemove("other");
        emulator.unplugAndRemove("ups-a");
        assertNull(emulator.nodeOf("ups-a"));
        assertEquals("hiddev0", emulator.replug("ups-a"));
        assertEquals("hiddev2", emulator.replug("other"));
        assertArrayEquals(new String[] {"hiddev0", "hiddev2", "lp1"}, listed());
        assertEquals("hiddev0", emulator.nodeOf("ups-a"));
        emulator.setMode("other", 0640);
        assertEquals("rw-r-----", java.nio.file.attribute.PosixFilePermissions.toString(
                java.nio.file.Files.getPosixFilePermissions(java.nio.file.Path.of("/dev/usb/hiddev2"))));

        byte[] name = {'S', 'N', '0', '0', '0', '1'};
        emulator.answerWithNamedEcho("ups-a", name);
        long handle = openDevice();
        try (FileInputStream in = new FileInputStream(NODE_PATH)) {  // a reader of its own, beside the library's
            byte[] message = {0x21, 0x22};
            assertTrue(ups.writeMultiByteMessage(handle, message));
            byte[] records = new byte[63 * 8];
            int got = 0;
            while (got < records.length)
                got += in.read(records, got, records.length - got);
            byte[] want = UpsEmulator.namedEchoRow(message, name);
            for (int i = 0; i < 63; ++i)
                assertEquals(want[i + 1], (byte) ByteBuffer.wrap(records, 8 * i + 4, 4).order(ByteOrder.nativeOrder())
                        .getInt(), "record " + i);
        }
        assertEquals(1, emulator.outputReports("ups-a").size());
    }

    @Test
    void aHeldWriteMakesACloseOfAnotherDescriptorOfTheNodeWaitForIt() throws Exception {
        emulator.addEchoingUps();
        long handle = openDevice();
        emulator.holdReports(HIDDEV0, 500, 1);
        FileInputStream other = new FileInputStream(NODE_PATH);
        CompletableFuture<Boolean> write =
            CompletableFuture.supplyAsync(() -> ups.writeMultiByteMessage(handle, new byte[] {1, 2, 3}));
        assertTrue(emulator.waitForHeldReport(HIDDEV0, PATIENCE_MS), "the write was never held");
        assertEquals(0, emulator.outputReports(HIDDEV0).size(), "the held report reached the device");

        other.close();
        assertEquals(1, emulator.outputReports(HIDDEV0).size(), "the close returned before the write");
        assertEquals(1, emulator.closesThatWaitedForAReport(HIDDEV0));
        assertTrue(write.get(PATIENCE_MS, TimeUnit.MILLISECONDS), "writeMultiByteMessage");
        assertFalse(emulator.waitForHeldReport(HIDDEV0, 0));
    }

    @Test
    void aReadThatFindsNothingWaitsForTheNextDeliveryAndLeavesThePendingBatch() throws Exception {
        emulator.addNode(new Node());
        try (FileInputStream in = new FileInputStream(NODE_PATH)) {
            emulator.deliver(HIDDEV0, new byte[] {7});
            emulator.emptyReads(HIDDEV0, 1);
            byte[] records = new byte[64 * 8];
            CompletableFuture<Integer> read = CompletableFuture.supplyAsync(() -> {
                try {
                    return in.read(records);
                } catch (IOException e) {
                    throw new UncheckedIOException(e);
                }
            });
            assertTrue(emulator.waitForReads(HIDDEV0, 1, PATIENCE_MS), "the read never came");
            assertThrows(TimeoutException.class, () -> read.get(30, TimeUnit.MILLISECONDS),
                         "the read that found nothing did not wait");
            emulator.deliver(HIDDEV0, new byte[] {8});
            // Then it takes all that waits, as the kernel's read: the record left pending, and the new one.
            assertEquals(16, read.get(PATIENCE_MS, TimeUnit.MILLISECONDS), "two records");
            assertEquals(7, ByteBuffer.wrap(records, 4, 4).order(ByteOrder.nativeOrder()).getInt(), "the pending one");
            assertEquals(8, ByteBuffer.wrap(records, 12, 4).order(ByteOrder.nativeOrder()).getInt(), "the new one");
        }
    }

    @Test
    void aFileStreamMakesNoCallOnItsDescriptorAfterItsClose() throws Exception {
        emulator.addNode(new Node());
        FileInputStream in = new FileInputStream(NODE_PATH);
        emulator.deliver(HIDDEV0, new byte[] {1});
        assertEquals(8, in.read(new byte[8]));
        in.close();
        assertThrows(IOException.class, () -> in.read(new byte[8]), "a read of a closed stream");
        assertEquals(0, emulator.callsOnClosedDescriptors(), "the JVM guards its closed streams");
    }
}
