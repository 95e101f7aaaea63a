package com.example.upsstatus;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.norvia.usb.Ups;
import com.norvia.usb.UpsException;
import com.norvia.usb.UpsException.Reason;
import com.norvia.usb.testing.EmulatedUps;
import com.norvia.usb.testing.EmulatedUpsExtension;

import java.time.Duration;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.ExtendWith;

/**
 * Runs under norvia-emulate (surefire forks its JVM under it: see pom.xml), whose emulated UPS answers every
 * message with its own bytes first: the answer to 01 02 0a starts with 01 02 0a. The extension resets the
 * UPS before each test (plugged in, answering at once) and skips the tests outside norvia-emulate.
 */
@ExtendWith(EmulatedUpsExtension.class)
class StatusReaderTest {
    private static final byte[] MESSAGE = {0x01, 0x02, 0x0a};
    /** No call of a working UPS takes this long: a hang fails the test instead of the build. */
    private static final Duration DEADLINE = Duration.ofSeconds(10);

    private final EmulatedUps emulated;

    StatusReaderTest(EmulatedUps emulated) {
        this.emulated = emulated;
    }

    @Test
    void theApiSeesTheUnplugAndReconnectsAfterTheReplug() {
        assertTimeoutPreemptively(DEADLINE, () -> {
            try (Ups ups = Ups.openFirst()) {
                assertEquals(0x0a, ups.exchange(MESSAGE)[2]);

                emulated.unplug();
                UpsException failure = assertThrows(UpsException.class, () -> ups.exchange(MESSAGE));
                assertEquals(Reason.UNPLUGGED, failure.reason());
                assertTrue(ups.isUnplugged());

                emulated.replug();
                ups.reconnect(Duration.ofSeconds(5));
                assertFalse(ups.isUnplugged());
                assertEquals(0x0a, ups.exchange(MESSAGE)[2]);
            }
        });
    }

    @Test
    void theStatusReaderComesBackByItselfAfterAnUnplugAndReplug() {
        assertTimeoutPreemptively(DEADLINE, () -> {
            try (StatusReader reader = new StatusReader(Duration.ofSeconds(5))) {
                assertEquals(0x0a, reader.status()[2]);
                int reports = emulated.outputReports();

                emulated.unplug();
                emulated.replug();  // while the reader was idle: its next exchange finds a new device

                assertEquals(0x0a, reader.status()[2]);
                assertFalse(reader.ups().isUnplugged());
                assertEquals(reports + 1, emulated.outputReports(), "status requests that reached the UPS");
            }
        });
    }

    @Test
    void aUpsThatDoesNotAnswerIsNoAnswerAndNoReconnect() {
        assertTimeoutPreemptively(DEADLINE, () -> {
            try (StatusReader reader = new StatusReader(Duration.ofSeconds(5))) {
                emulated.setSilent(true);
                UpsException failure = assertThrows(UpsException.class, reader::status);
                assertEquals(Reason.NO_ANSWER, failure.reason());
                assertFalse(reader.ups().isUnplugged());
            }
        });
    }
}
