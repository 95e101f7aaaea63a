package com.norvia.test.natives;

import static com.norvia.test.emulator.UpsEmulator.HIDDEV0;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.norvia.test.emulator.UpsEmulator.Node;

import java.io.FileInputStream;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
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
