package com.norvia.test.processes;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Stream;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Hosts in child JVMs, each with its own emulated UPS: ending with System.exit while devices are open,
 * and a host class without the discovery callback. Each child runs with -Xcheck:jni under the emulator's
 * preloads (inherited from this JVM); its output is copied into this JVM's output.
 */
class ChildJvmTest {
    /** How long after its exit call a child may take to end. */
    private static final long EXIT_LIMIT_MS = 2000;
    /** A child that has not ended by then is hung; it is killed. */
    private static final long HANG_LIMIT_S = 60;
    private static final Pattern EXIT_STAMP = Pattern.compile("^exiting at (\\d+)$", Pattern.MULTILINE);

    /** What a child did: its exit status, its output, and when it ended (System.currentTimeMillis). */
    private static final class ChildRun {
        final int status;
        final String output;
        final long endMillis;

        ChildRun(int status, String output, long endMillis) {
            this.status = status;
            this.output = output;
            this.endMillis = endMillis;
        }

        /** Milliseconds from the child's "exiting at" stamp to its end. */
        long exitCallToEndMillis() {
            Matcher stamp = EXIT_STAMP.matcher(output);
            assertTrue(stamp.find(), "the child printed no exit stamp:\n" + output);
            return endMillis - Long.parseLong(stamp.group(1));
        }
    }

    private static ChildRun runChild(String classPath, Class<?> mainClass, String... args)
            throws IOException, InterruptedException {
        // Separate files, so that the JVM's own lines (on standard error, ChildJvm) never cut the child's lines.
        Path stdout = Files.createTempFile("norvia-child", ".out");
        Path stderr = Files.createTempFile("norvia-child", ".err");
        try {
            Process child = ChildJvm.builder(classPath, mainClass, args).redirectOutput(stdout.toFile())
                    .redirectError(stderr.toFile()).start();
            boolean ended = child.waitFor(HANG_LIMIT_S, TimeUnit.SECONDS);
            long endMillis = System.currentTimeMillis();
            if (!ended)
                child.destroyForcibly().waitFor();
            String output = Files.readString(stdout, StandardCharsets.UTF_8);
            String errors = Files.readString(stderr, StandardCharsets.UTF_8);
            System.out.println("--- child " + mainClass.getSimpleName() + " " + String.join(" ", args) + "\n"
                    + output + "--- its standard error\n" + errors + "--- end of child");
            if (!ended)
                fail("the child did not end within " + HANG_LIMIT_S + " s:\n" + output);
            assertFalse(ChildJvm.JNI_CHECKER_OUTPUT.matcher(output + errors).find(),
                    "JNI checker output from the child:\n" + output + errors);
            return new ChildRun(child.exitValue(), output, endMillis);
        } finally {
            Files.deleteIfExists(stdout);
            Files.deleteIfExists(stderr);
        }
    }

    static Stream<Arguments> exitingHosts() {
        return Stream.of(
                Arguments.of("one object open", new String[] {}),
                Arguments.of("two objects open", new String[] {"--second-object"}),
                Arguments.of("a listening pass waiting for a continuation", new String[] {"--continuation"}),
                Arguments.of("every device closed", new String[] {"--second-object", "--continuation", "--close-all"}),
                Arguments.of("closed right after each of three opens, then closed",
                        new String[] {"--quick-open-close", "--close-all"}));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("exitingHosts")
    void aHostThatCallsExitEndsPromptly(String situation, String[] options) throws Exception {
        ChildRun run = runChild(System.getProperty("java.class.path"), ExitingHost.class, options);

        assertEquals(0, run.status, "exit status:\n" + run.output);
        assertTrue(run.output.contains("open before discovery: false"), run.output);
        assertTrue(run.output.contains("exchanged one row"), run.output);
        long exitMillis = run.exitCallToEndMillis();
        assertTrue(exitMillis < EXIT_LIMIT_MS, "ended " + exitMillis + " ms after System.exit(0)");
    }

    @Test
    void aHostClassWithoutTheCallbackGetsNoSuchMethodError() throws Exception {
        String withoutCallback = System.getProperty("norvia.test.hostWithoutCallbackJar");
        assertNotNull(withoutCallback, "system property norvia.test.hostWithoutCallbackJar");

        ChildRun run = runChild(withoutCallback + File.pathSeparator + System.getProperty("java.class.path"),
                HostWithoutCallback.class);

        assertEquals(0, run.status, "exit status:\n" + run.output);
        assertTrue(run.output.contains("host class has addPowerDevice: false"), run.output);
        assertTrue(run.output.contains("NoSuchMethodError: ") && run.output.contains(
                "NorviaUsb;.addPowerDevice(Ljava/lang/String;Ljava/lang/String;)V"), run.output);
    }
}
