package com.norvia.test.control;

import static org.junit.jupiter.api.Assertions.assertEquals;

import com.norvia.test.extensionfixtures.ExtensionOnTheClass;
import com.norvia.test.extensionfixtures.FixtureRun;
import com.norvia.usb.testing.EmulatedUps;

import java.util.List;
import java.util.Map;

import org.junit.jupiter.api.Test;
import org.junit.platform.engine.TestExecutionResult;
import org.junit.platform.engine.TestExecutionResult.Status;

/** EmulatedUpsExtension under norvia-emulate: each test finds the UPS reset, whatever the one before left. */
class EmulatedUpsExtensionTest {
    @Test
    void eachTestFindsTheDefaultsAfterOneThatChangedEverything() throws Exception {
        ExtensionOnTheClass.seen.clear();
        ExtensionOnTheClass.statusFound = null;
        try {
            Map<String, TestExecutionResult> results = FixtureRun.run(ExtensionOnTheClass.class);
            for (String test : List.of("ExtensionOnTheClass", "leavesTheUpsChanged()", "findsTheDefaults(EmulatedUps)"))
                assertEquals(Status.SUCCESSFUL, results.get(test).getStatus(), test + ": " + results);
            assertEquals(List.of("leavesTheUpsChanged", "findsTheDefaults true"), ExtensionOnTheClass.seen);
            assertEquals(EmulatedUps.Status.DEFAULTS, ExtensionOnTheClass.statusFound);
        } finally {
            EmulatedUps.fromEnvironment().reset();
        }
    }
}
