package com.norvia.test.testing;

import static org.junit.jupiter.api.Assertions.assertEquals;

import com.norvia.test.extensionfixtures.ExtensionOnAMethod;
import com.norvia.test.extensionfixtures.ExtensionOnTheClass;
import com.norvia.test.extensionfixtures.FixtureRun;

import java.util.List;
import java.util.Map;

import org.junit.jupiter.api.Test;
import org.junit.platform.engine.TestExecutionResult;
import org.junit.platform.engine.TestExecutionResult.Status;

/** EmulatedUpsExtension without norvia-emulate: the tests it is on are skipped and say why; others run. */
class EmulatedUpsExtensionTest {
    private static final String WHY = "Assumption failed: NORVIA_EMULATE_CONTROL is not set: this process does not"
            + " run under norvia-emulate, which has the emulated UPS. Run it as norvia-emulate -- COMMAND (for"
            + " example norvia-emulate -- mvn test).";

    private static void assertAborted(TestExecutionResult result) {
        assertEquals(Status.ABORTED, result.getStatus(), String.valueOf(result));
        assertEquals(WHY, result.getThrowable().orElseThrow().getMessage());
    }

    @Test
    void onAClassItSkipsTheWholeClassBeforeItsConstructorWantsTheUps() {
        ExtensionOnTheClass.seen.clear();
        Map<String, TestExecutionResult> results = FixtureRun.run(ExtensionOnTheClass.class);
        assertAborted(results.get("ExtensionOnTheClass"));
        assertEquals(List.of(), ExtensionOnTheClass.seen, "a test body ran");
    }

    @Test
    void onAMethodItSkipsThatTestAndLeavesTheOthers() {
        ExtensionOnAMethod.seen.clear();
        Map<String, TestExecutionResult> results = FixtureRun.run(ExtensionOnAMethod.class);
        assertAborted(results.get("takesTheUps(EmulatedUps)"));
        assertEquals(Status.SUCCESSFUL, results.get("needsNoUps()").getStatus(), String.valueOf(results));
        assertEquals(List.of("needsNoUps"), ExtensionOnAMethod.seen);
    }
}
