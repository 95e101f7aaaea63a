package com.norvia.test.api;

import static com.norvia.test.emulator.UpsEmulator.HIDDEV0;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.norvia.test.emulator.UpsEmulator;
import com.norvia.usb.Ups;
import com.norvia.usb.UpsException;
import com.norvia.usb.UpsException.Reason;

import java.time.Duration;
import java.util.Arrays;
import java.util.concurrent.TimeUnit;
import java.util.function.IntPredicate;

import org.junit.jupiter.api.Test;

/** A Ups that the program drops without closing it is closed for it once the garbage collector finds it. */
class DroppedUpsTest extends ApiTest {
    private static final int DROPPED = 40;
    private static final long GC_PATIENCE_MS = 20_000;
    private static final String WARNING = "WARNING Norvia UPS SN0001 (HID\\Vid_0b2c&Pid_0001\\SN0001) was not closed:"
            + " the API closed it once the program had dropped it (close every Ups when done with it, with"
            + " try-with-resources)";

    @Test
    void objectsDroppedUnclosedGiveBackTheirPlacesAndTheirNativeObjectsWithAWarning() throws Exception {
        emulator.addEchoingUps();
        int made = Ups.nativeObjectsMade();

        assertTimeoutPreemptively(Duration.ofSeconds(60), () -> {
            for (int i = 0; i < DROPPED; ++i)
                openAndDrop();
            collectGarbageUntil("every dropped object is closed", open -> open == 0);
        });

        Ups ups = open();
        byte[] message = {0x01};
        assertArrayEquals(Arrays.copyOfRange(UpsEmulator.echoRow(message), 1, 64),
                within("exchange", () -> ups.exchange(message)));
        assertEquals(DROPPED, log.lines().stream().filter(WARNING::equals).count(), log.lines().toString());
        assertTrue(Ups.nativeObjectsMade() - made <= Ups.MAX_OPEN,
                "native objects made for " + DROPPED + " objects never open more than 16 at once: "
                        + (Ups.nativeObjectsMade() - made));
        assertEquals(1, emulator.openCount(HIDDEV0), "descriptors of the node open");
    }

    /** Opens a Ups and drops it; while dropped ones take every place, collects garbage until one is free. */
    private static void openAndDrop() throws Exception {
        while (true) {
            try {
                Ups.openFirst();
                return;
            } catch (UpsException failure) {
                if (failure.reason() != Reason.TOO_MANY_OPEN)
                    throw failure;
                collectGarbageUntil("a dropped object is closed", open -> open < Ups.MAX_OPEN);
            }
        }
    }

    private static void collectGarbageUntil(String what, IntPredicate openCount) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(GC_PATIENCE_MS);
        while (!openCount.test(Ups.openCount())) {
            if (System.nanoTime() - deadline > 0)
                throw new AssertionError("not within " + GC_PATIENCE_MS + " ms of garbage collections: " + what
                        + " (" + Ups.openCount() + " open)");
            System.gc();
            Thread.sleep(5);  // the cleaner's thread closes what the collection found
        }
    }
}
