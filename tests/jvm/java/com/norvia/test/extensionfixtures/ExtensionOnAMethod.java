package com.norvia.test.extensionfixtures;

import com.norvia.usb.testing.EmulatedUps;
import com.norvia.usb.testing.EmulatedUpsExtension;

import java.util.ArrayList;
import java.util.List;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.ExtendWith;

/** A user's test class with the extension on one method only; the other test runs as it would without it. */
public class ExtensionOnAMethod {
    public static final List<String> seen = new ArrayList<>();

    @Test
    @ExtendWith(EmulatedUpsExtension.class)
    void takesTheUps(EmulatedUps emulated) {
        seen.add("takesTheUps");
    }

    @Test
    void needsNoUps() {
        seen.add("needsNoUps");
    }
}
