package com.norvia.test.testing;

import static org.junit.jupiter.api.Assertions.assertEquals;

import com.norvia.test.extensionfixtures.ExtensionOnAMethod;
import com.norvia.test.extensionfixtures.ExtensionOnTheClass;
import com.norvia.test.extensionfixtures.FixtureRun;
import com.norvia.usb.testing.EmulatedUpsExtension;

import java.util.List;
import java.util.Map;
import java.util.stream.Stream;

import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.platform.engine.TestExecutionResult;
import org.junit.platform.engine.TestExecutionResult.Status;

/**
 * EmulatedUpsExtension without norvia-emulate: the tests it is on are skipped and say why, or fail and say
 * what is missing when norvia.emulated.required is true; others run.
 */
class EmulatedUpsExtensionTest {
    private static final String NOT_UNDER_EMULATE = "NORVIA_EMULATE_CONTROL is not set: this process does not run"
            + " under norvia-emulate, which has the emulated UPS. Run it as norvia-emulate -- COMMAND (for example"
            + " norvia-emulate -- mvn test).";
    private static final String SKIPPED = "Assumption failed: " + NOT_UNDER_EMULATE;
    private static final String REQUIRED = NOT_UNDER_EMULATE + " norvia.emulated.required is true, so the tests"
            + " that need the emulated UPS fail here instead of being skipped. Under Maven, surefire's <jvm> names"
            + " /usr/share/norvia-emulate/bin/java, the java that runs each test JVM under norvia-emulate (package"
            + " norvia-emulate; see its examples/maven-junit).";

    /** The switch's values: none, false and true, and one it does not take; how the tests end, and why. */
    static Stream<Arguments> switches() {
        return Stream.of(
                Arguments.of("no switch: skipped", Map.of(), Status.ABORTED, SKIPPED),
                Arguments.of("false: skipped", Map.of(EmulatedUpsExtension.REQUIRED_PARAMETER, "false"),
                        Status.ABORTED, SKIPPED),
                Arguments.of("true: failed", Map.of(EmulatedUpsExtension.REQUIRED_PARAMETER, "true"),
                        Status.FAILED, REQUIRED),
                Arguments.of("yes: failed, naming the value", Map.of(EmulatedUpsExtension.REQUIRED_PARAMETER, "yes"),
                        Status.FAILED, "norvia.emulated.required is \"yes\": it takes true (the tests fail outside"
                                + " norvia-emulate) or false (they are skipped there)."));
    }

    private static void assertEnded(Status status, String why, TestExecutionResult result) {
        assertEquals(status, result.getStatus(), String.valueOf(result));
        assertEquals(why, result.getThrowable().orElseThrow().getMessage());
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("switches")
    void onAClassItEndsTheWholeClassBeforeItsConstructorWantsTheUps(String name, Map<String, String> parameters,
                                                                      Status status, String why) {
        ExtensionOnTheClass.seen.clear();
        Map<String, TestExecutionResult> results = FixtureRun.run(ExtensionOnTheClass.class, parameters);
        assertEnded(status, why, results.get("ExtensionOnTheClass"));
        assertEquals(List.of(), ExtensionOnTheClass.seen, "a test body ran");
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("switches")
    void onAMethodItEndsThatTestAndLeavesTheOthers(String name, Map<String, String> parameters, Status status,
                                                   String why) {
        ExtensionOnAMethod.seen.clear();
        Map<String, TestExecutionResult> results = FixtureRun.run(ExtensionOnAMethod.class, parameters);
        assertEnded(status, why, results.get("takesTheUps(EmulatedUps)"));
        assertEquals(Status.SUCCESSFUL, results.get("needsNoUps()").getStatus(), String.valueOf(results));
        assertEquals(List.of("needsNoUps"), ExtensionOnAMethod.seen);
    }
}
