package com.norvia.test.control;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.norvia.test.api.ApiLog;
import com.norvia.test.api.WaitingCall;
import com.norvia.usb.Ups;
import com.norvia.usb.UpsDevice;
import com.norvia.usb.testing.EmulatedUps;

import java.time.Duration;
import java.util.Optional;
import java.util.concurrent.Callable;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;

import org.junit.jupiter.api.Test;

/**
 * The kernel's notices of nodes under norvia-emulate, whose UPS the control socket unplugs (its node goes, and
 * /dev/usb with it) and plugs in again: a wait for the unplug, a wait for the UPS by its serial and a
 * reconnect end at the change, well before their timeouts of 20 s, which they would reach if they missed it.
 */
class PlugNoticesUnderEmulateTest {
    private static final Duration LONG = Duration.ofSeconds(20);
    private static final long PATIENCE_MS = 5000;
    private static final byte[] MESSAGE = {0x01, 0x02, 0x0a};

    private final EmulatedUps emulated = EmulatedUps.fromEnvironment();
    /** The API's log, kept and not printed (the run fails on a "WARNING" in its output). */
    private final ApiLog log = ApiLog.get();

    /** A call on a thread of its own, returned once the thread waits (for a notice). */
    private static <T> CompletableFuture<T> waiting(String name, Callable<T> call) throws InterruptedException {
        return new WaitingCall<>(name, call, PATIENCE_MS).outcome;
    }

    @Test
    void waitsForTheUnplugTheUpsAndTheReconnectEndAtTheControlSocketsUnplugAndReplug() throws Exception {
        log.clear();
        try (Ups ups = Ups.openFirst()) {
            CompletableFuture<Boolean> gone = waiting("awaitUnplugged", () -> ups.awaitUnplugged(LONG));
            try {
                emulated.unplug();
                assertTrue(gone.get(PATIENCE_MS, TimeUnit.MILLISECONDS), "the unplug was not seen");
                assertTrue(ups.isUnplugged());

                CompletableFuture<Optional<UpsDevice>> back = waiting("awaitPlugged",
                        () -> Ups.awaitPlugged("CONTROL-0001", LONG));
                CompletableFuture<Void> reconnect = waiting("reconnect", () -> {
                    ups.reconnect(LONG);
                    return null;
                });
                emulated.replug();
                Optional<UpsDevice> found = back.get(PATIENCE_MS, TimeUnit.MILLISECONDS);
                assertEquals("CONTROL-0001", found.map(UpsDevice::serial).orElse("none"));
                reconnect.get(PATIENCE_MS, TimeUnit.MILLISECONDS);
            } finally {
                if (!emulated.status().pluggedIn())
                    emulated.replug();
            }
            assertFalse(ups.isUnplugged());
            assertArrayEquals(EmulateControlTest.echoAnswer(MESSAGE), ups.exchange(MESSAGE));
        }
    }
}
