package com.norvia.test.natives;

import static com.norvia.test.emulator.UpsEmulator.HIDDEV0;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.norvia.components.PolybeamSlave.protocols.usb.UsbUps;
import com.norvia.test.emulator.UpsEmulator;

import java.nio.ByteBuffer;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * A write whose report the UPS does not take waits inside HIDIOCSREPORT (the kernel holds the node's lock
 * meanwhile, and close(2) of any descriptor of the node would wait for it). A close from another thread
 * keeps its bound all the same: the descriptor is given back once the write has returned, never under it,
 * and nothing touches it after its close. Both objects work again afterwards.
 */
class HeldWriteCloseTest extends EmulatedUpsTest {
    private static final long HOLD_MS = 5000;
    /** The close's promise: it waits at most 2 s for the listening task. */
    private static final long CLOSE_LIMIT_MS = 2500;
    /** The held write returns after its hold; anything much later is hung. */
    private static final long HELD_WRITE_LIMIT_MS = HOLD_MS + PATIENCE_MS;

    /** The held write needs more than DeadlinedUsbUps' 5 s, so it runs on a thread of its own. */
    private final UsbUps undeadlined = new UsbUps();
    private final ExecutorService writer = Executors.newSingleThreadExecutor();

    @AfterEach
    void stopWriter() throws InterruptedException {
        writer.shutdownNow();
        assertTrue(writer.awaitTermination(HELD_WRITE_LIMIT_MS, TimeUnit.MILLISECONDS), "the held write never returned");
    }

    @ParameterizedTest(name = "closing the writing object: {0}")
    @ValueSource(booleans = {true, false})
    void aCloseWhileAWriteIsHeldInTheKernelKeepsItsBound(boolean closeTheWritingObject) throws Exception {
        emulator.addEchoingUps();
        long writing = openDevice();
        long other = create();
        assertTrue(ups.openPowerDevice(other), "openPowerDevice of a second object on the node");
        long closed = closeTheWritingObject ? writing : other;
        byte[] held = {0x49, 0x4A};

        emulator.holdReports(HIDDEV0, HOLD_MS, 1);
        Future<Boolean> heldWrite = writer.submit(() -> undeadlined.writeMultiByteMessage(writing, held));
        assertTrue(emulator.waitForHeldReport(HIDDEV0, PATIENCE_MS), "the write never got inside HIDIOCSREPORT");

        long start = System.nanoTime();
        assertTrue(ups.closePowerDevice(closed), "closePowerDevice");
        long closeMillis = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
        System.out.println("the close returned after " + closeMillis + " ms");
        assertTrue(closeMillis < CLOSE_LIMIT_MS, "the close took " + closeMillis + " ms");
        assertFalse(ups.isPowerDeviceOpen(closed), "isPowerDeviceOpen after the close");
        assertTrue(emulator.waitForHeldReport(HIDDEV0, 0), "the close outwaited the held write");

        // The report was sent (it reached the device when its hold ended), so the write says so.
        assertTrue(heldWrite.get(HELD_WRITE_LIMIT_MS, TimeUnit.MILLISECONDS), "writeMultiByteMessage of the held write");
        List<UpsEmulator.OutputReport> reports = emulator.outputReports(HIDDEV0);
        assertEquals(1, reports.size(), "output reports: " + reports);
        assertArrayEquals(UpsEmulator.unsignedValues(held), reports.get(0).values, "the held report");
        assertEquals(0, emulator.closesThatWaitedForAReport(HIDDEV0), "a close(2) waited for the held write");
        // The closed descriptor's close(2) runs on a thread of its own that the write's end starts: it is given
        // back a moment after the write returns.
        assertTrue(emulator.waitForOpenCount(HIDDEV0, 1, PATIENCE_MS),
                "descriptors open: the closed object's was not given back: " + emulator.openCount(HIDDEV0));

        // Both objects work again: the closed one reopened, and an exchange on each.
        assertTrue(ups.openPowerDevice(closed), "openPowerDevice after the close");
        exchangeEchoRow(writing, new byte[] {0x4B});
        exchangeEchoRow(other, new byte[] {0x4C, 0x4D});
        assertTrue(ups.closePowerDevice(writing), "closePowerDevice");
        assertTrue(ups.closePowerDevice(other), "closePowerDevice");
        assertEquals(0, emulator.openCount(HIDDEV0), "descriptors open after both closes");
        assertEquals(0, emulator.callsOnClosedDescriptors(), "calls on closed descriptors");
    }

    private void exchangeEchoRow(long handle, byte[] message) {
        assertTrue(ups.writeMultiByteMessage(handle, message), "writeMultiByteMessage");
        ByteBuffer row = ups.readPolybeamRow(handle);
        assertNotNull(row, "no row within 400 ms");
        byte[] bytes = new byte[64];
        row.get(0, bytes);
        assertArrayEquals(UpsEmulator.echoRow(message), bytes, "the row");
    }
}
