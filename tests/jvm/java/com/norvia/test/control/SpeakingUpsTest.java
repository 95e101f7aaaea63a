package com.norvia.test.control;

import static com.norvia.test.control.EmulateControlTest.echoAnswer;
import static com.norvia.test.control.EmulateControlTest.within;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.norvia.test.api.ApiLog;
import com.norvia.usb.Ups;
import com.norvia.usb.UpsException;
import com.norvia.usb.testing.EmulatedUps;
import com.norvia.usb.testing.EmulatedUpsException;

import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/**
 * The Java API under norvia-emulate while its UPS sends reports of its own (speak-every, speak), as a real
 * one does between the answers: every exchange still gets its own answer. Each test leaves the UPS silent
 * of its own reports.
 */
class SpeakingUpsTest {
    /** Exchanges of the long run; a one-off run may ask for more (-Dnorvia.test.speakingExchanges=10000). */
    private static final int EXCHANGES = Integer.getInteger("norvia.test.speakingExchanges", 2000);
    /** The UPS's period in that run (-Dnorvia.test.speakEveryMs=50). */
    private static final long PERIOD_MS = Long.getLong("norvia.test.speakEveryMs", 5);
    /** The run stops at this many lost or wrong answers (each lost one costs up to 1.5 s), unless told more. */
    private static final int FAULT_LIMIT = Integer.getInteger("norvia.test.speakingFaultLimit", 20);

    private final EmulatedUps emulated = EmulatedUps.fromEnvironment();
    private Ups ups;

    @BeforeEach
    void openTheUps() throws Exception {
        ApiLog.get().clear();
        ups = within("openFirst", Ups::openFirst);
    }

    @AfterEach
    void closeTheUps() throws Exception {
        emulated.stopSpeaking();
        within("close", () -> { ups.close(); return null; });
    }

    /** Message i: its own bytes, so that an answer of another exchange cannot pass for it. */
    private static byte[] message(int i) {
        return new byte[] {(byte) i, (byte) (i >> 8), (byte) (i >> 16), 0x5a};
    }

    @Test
    void everyExchangeGetsItsOwnAnswerWhileTheUpsSpeaksOnATimer() throws Exception {
        long spokenBefore = emulated.reportsSpoken();
        emulated.speakEvery(Duration.ofMillis(PERIOD_MS));
        int lost = 0;
        int wrong = 0;
        List<String> faults = new ArrayList<>();
        long start = System.nanoTime();
        int made = 0;
        for (int i = 0; i < EXCHANGES && lost + wrong < FAULT_LIMIT; ++i, ++made) {
            byte[] message = message(i);
            Object result = within("exchange " + i, () -> {
                try {
                    return ups.exchange(message);
                } catch (UpsException failure) {
                    return failure;
                }
            });
            if (result instanceof UpsException failure) {
                ++lost;
                if (faults.size() < 5)
                    faults.add("exchange " + i + ": " + failure.reason() + " " + failure.getMessage());
            } else if (!Arrays.equals(echoAnswer(message), (byte[]) result)) {
                ++wrong;
                if (faults.size() < 5)
                    faults.add("exchange " + i + " got " + Arrays.toString(Arrays.copyOf((byte[]) result, 4)));
            }
        }
        long millis = (System.nanoTime() - start) / 1_000_000;
        emulated.stopSpeaking();
        long spoken = emulated.reportsSpoken() - spokenBefore;
        System.out.println(made + " exchanges in " + millis + " ms while the UPS spoke every " + PERIOD_MS
                + " ms: " + lost + " lost, " + wrong + " wrong, " + spoken + " reports of its own");
        assertEquals(0, lost + wrong, lost + " lost and " + wrong + " wrong answers: " + faults);
        assertTrue(spoken >= millis / PERIOD_MS / 2, "only " + spoken + " reports of its own in " + millis + " ms");
    }

    @Test
    void aBurstBetweenExchangesIsCountedAndTheNextExchangeGetsItsOwnAnswer() throws Exception {
        long before = emulated.reportsSpoken();
        for (int burst : new int[] {1, 64, 4096}) {
            emulated.speak(burst);
            byte[] message = message(burst);
            assertArrayEquals(echoAnswer(message), within("exchange", () -> ups.exchange(message)),
                    "after a burst of " + burst);
        }
        assertEquals(before + 1 + 64 + 4096, emulated.reportsSpoken());
        EmulatedUpsException tooMany = assertThrows(EmulatedUpsException.class, () -> emulated.speak(4097));
        assertEquals("norvia-emulate refused \"speak 4097\": speak takes a whole number of reports from 1 to 4096,"
                + " not \"4097\"", tooMany.getMessage());
    }

    @Test
    void anUnpluggedUpsSpeaksNotAndSpeaksAgainOnceReplugged() throws Exception {
        emulated.speakEvery(Duration.ofMillis(5));
        emulated.unplug();
        long whenUnplugged;
        try {
            whenUnplugged = emulated.reportsSpoken();
            EmulatedUpsException refused = assertThrows(EmulatedUpsException.class, () -> emulated.speak(1));
            assertEquals("norvia-emulate refused \"speak 1\": the UPS is unplugged: it sends nothing",
                    refused.getMessage());
            Thread.sleep(50);  // ten periods, in which a wrong report would be counted
            assertEquals(whenUnplugged, emulated.reportsSpoken(), "the unplugged UPS spoke");
        } finally {
            emulated.replug();
        }
        within("reconnect", () -> { ups.reconnect(Duration.ofSeconds(5)); return null; });
        long deadline = System.nanoTime() + 5_000_000_000L;
        while (emulated.reportsSpoken() < whenUnplugged + 3 && System.nanoTime() < deadline)
            Thread.sleep(5);
        assertTrue(emulated.reportsSpoken() >= whenUnplugged + 3, "no reports of its own after the replug");
        byte[] message = message(99);
        assertArrayEquals(echoAnswer(message), within("exchange", () -> ups.exchange(message)));
    }
}
