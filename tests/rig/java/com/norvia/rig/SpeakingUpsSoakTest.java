package com.norvia.rig;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.norvia.components.PolybeamSlave.protocols.usb.NorviaUsb;
import com.norvia.components.PolybeamSlave.protocols.usb.UsbUps;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import java.util.concurrent.Callable;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.ExtendWith;

/**
 * Exchanges one after the other through the library while the gadget sends a report of its own
 * every 50 ms, as a real UPS does: the kernel queues those records on the descriptor between the
 * answers' records. Every exchange must get a row, and the row must be the exchange's own. All the
 * exchanges run, then the test fails with the figures if any got no row or a wrong one. The count
 * is the system property rig.soakExchanges (the guest's job passes it).
 */
@ExtendWith(FailureTime.class)
class SpeakingUpsSoakTest {
    private static final int EXCHANGES = Integer.getInteger("rig.soakExchanges", 1000);

    /** The most one call into the library may take (a read waits 400 ms, a write at most 1.5 s for an owed answer). */
    private static final long CALL_LIMIT_MS = 4000;

    private final NorviaUsb norviaUsb = new NorviaUsb();
    private final UsbUps ups = new UsbUps();
    private final UpsGadget gadget = new UpsGadget();
    private final ExecutorService caller = Executors.newSingleThreadExecutor();
    private long handle;

    @AfterEach
    void close() throws Exception {
        try {
            if (handle != 0) {
                call("closePowerDevice", () -> ups.closePowerDevice(handle));
            }
        } finally {
            caller.shutdownNow();
        }
    }

    /** One call into the library on the caller thread; fails naming it if it has not returned within CALL_LIMIT_MS. */
    private <T> T call(String what, Callable<T> body) throws Exception {
        Future<T> result = caller.submit(body);
        try {
            return result.get(CALL_LIMIT_MS, TimeUnit.MILLISECONDS);
        } catch (TimeoutException hung) {
            result.cancel(true);
            return fail(what + " hung: no return within " + CALL_LIMIT_MS + " ms");
        }
    }

    @Test
    void everyExchangeGetsItsOwnRowWhileTheUpsSpeaksEvery50Ms() throws Exception {
        gadget.speakEvery(UpsGadget.SPEAK_PERIOD_MS);
        assertEquals(1, norviaUsb.discover().size(), "devices discovered");
        handle = ups.create("", "");
        assertNotEquals(0L, handle, "create");
        assertTrue(call("openPowerDevice", () -> ups.openPowerDevice(handle)), "openPowerDevice");

        Random random = new Random(5000);
        byte[] message = new byte[UpsGadget.DATA_LENGTH];
        byte[] previousAnswer = null;
        byte[] row = new byte[UsbUps.ROW_LENGTH];
        int noRow = 0;
        int wrongRow = 0;
        int earlierRow = 0;
        List<String> faults = new ArrayList<>();
        long spokenBefore = gadget.spokenSent();
        long start = System.nanoTime();
        for (int k = 0; k < EXCHANGES; ++k) {
            random.nextBytes(message);
            byte[] answer = UpsGadget.answer(message);
            String what = "exchange " + k;
            assertTrue(call(what + ": writeMultiByteMessage", () -> ups.writeMultiByteMessage(handle, message)),
                    what + ": write");
            ByteBuffer got = call(what + ": readPolybeamRow", () -> ups.readPolybeamRow(handle));
            if (got == null) {
                ++noRow;
                faults.add(what + ": no row");
            } else {
                got.duplicate().get(row);
                byte[] data = Arrays.copyOfRange(row, 1, UsbUps.ROW_LENGTH);
                if (row[0] != (byte) 0x89 || !Arrays.equals(answer, data)) {
                    ++wrongRow;
                    boolean earlier = previousAnswer != null && Arrays.equals(previousAnswer, data);
                    earlierRow += earlier ? 1 : 0;
                    faults.add(what + ": " + (earlier ? "the previous exchange's row" : "a wrong row"));
                }
            }
            previousAnswer = answer;
        }
        double seconds = (System.nanoTime() - start) / 1e9;
        long spoken = gadget.spokenSent() - spokenBefore;

        String figures = String.format("%d exchanges in %.1f s with the gadget speaking every %d ms (%d reports of "
                + "its own sent meanwhile): %d got no row, %d a wrong row (%d of them the previous exchange's)",
                EXCHANGES, seconds, UpsGadget.SPEAK_PERIOD_MS, spoken, noRow, wrongRow, earlierRow);
        System.out.println("rig: soak: " + figures + (faults.isEmpty() ? "" : "; first: " + faults.subList(0,
                Math.min(5, faults.size()))));
        // The gadget's clock paces it; a quarter of its rate allows for a busy machine.
        long expectedAtLeast = (long) (seconds * 1000 / UpsGadget.SPEAK_PERIOD_MS / 4);
        assertTrue(spoken >= Math.max(1, expectedAtLeast), "the gadget sent only " + spoken
                + " reports of its own in " + seconds + " s: " + figures);
        assertEquals(0, noRow + wrongRow, figures);
    }
}
