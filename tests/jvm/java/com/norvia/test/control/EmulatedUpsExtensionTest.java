package com.norvia.test.control;

import static org.junit.jupiter.api.Assertions.assertEquals;

import com.norvia.test.extensionfixtures.ExtensionOnTheClass;
import com.norvia.test.extensionfixtures.FixtureRun;
import com.norvia.usb.testing.EmulatedUps;
import com.norvia.usb.testing.EmulatedUpsExtension;

import java.util.List;
import java.util.Map;

import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;
import org.junit.platform.engine.TestExecutionResult;
import org.junit.platform.engine.TestExecutionResult.Status;

/**
 * EmulatedUpsExtension under norvia-emulate: each test finds the UPS reset, whatever the one before left; so
 * also with norvia.emulated.required true, which only fails the tests outside norvia-emulate.
 */
class EmulatedUpsExtensionTest {
    @ParameterizedTest(name = "norvia.emulated.required={0}")
    @ValueSource(strings = {"", "false", "true"})
    void eachTestFindsTheDefaultsAfterOneThatChangedEverything(String required) throws Exception {
        ExtensionOnTheClass.seen.clear();
        ExtensionOnTheClass.statusFound = null;
        try {
            Map<String, TestExecutionResult> results = FixtureRun.run(ExtensionOnTheClass.class, required.isEmpty()
                    ? Map.of() : Map.of(EmulatedUpsExtension.REQUIRED_PARAMETER, required));
            for (String test : List.of("ExtensionOnTheClass", "leavesTheUpsChanged()", "findsTheDefaults(EmulatedUps)"))
                assertEquals(Status.SUCCESSFUL, results.get(test).getStatus(), test + ": " + results);
            assertEquals(List.of("leavesTheUpsChanged", "findsTheDefaults true"), ExtensionOnTheClass.seen);
            assertEquals(EmulatedUps.Status.DEFAULTS, ExtensionOnTheClass.statusFound);
        } finally {
            EmulatedUps.fromEnvironment().reset();
        }
    }
}
