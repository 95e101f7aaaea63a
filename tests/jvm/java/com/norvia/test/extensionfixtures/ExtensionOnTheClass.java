package com.norvia.test.extensionfixtures;

import com.norvia.usb.testing.EmulatedUps;
import com.norvia.usb.testing.EmulatedUpsExtension;

import java.time.Duration;
import java.util.ArrayList;
import java.util.List;

import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;
import org.junit.jupiter.api.extension.ExtendWith;

/**
 * A user's test class with the extension on it: the first test leaves the UPS unplugged, late, silent and
 * speaking; the second records the status it finds. Every test body that runs says so in {@link #seen}.
 */
@ExtendWith(EmulatedUpsExtension.class)
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
public class ExtensionOnTheClass {
    public static final List<String> seen = new ArrayList<>();
    public static volatile EmulatedUps.Status statusFound;

    private final EmulatedUps emulated;

    public ExtensionOnTheClass(EmulatedUps emulated) {
        this.emulated = emulated;
    }

    @Test
    @Order(1)
    void leavesTheUpsChanged() throws Exception {
        seen.add("leavesTheUpsChanged");
        emulated.setDelay(Duration.ofMillis(900));
        emulated.setSilent(true);
        emulated.speakEvery(Duration.ofMillis(500));
        emulated.unplug();
    }

    @Test
    @Order(2)
    void findsTheDefaults(EmulatedUps injected) throws Exception {
        seen.add("findsTheDefaults " + injected.socket().equals(emulated.socket()));
        statusFound = injected.status();
    }
}
