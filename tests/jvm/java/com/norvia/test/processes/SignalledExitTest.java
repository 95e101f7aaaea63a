package com.norvia.test.processes;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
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
 * A host JVM given SIGTERM (as a service manager stops it) while its devices are open ends promptly in
 * every state the library can be in: the JVM's exit runs the library's exit handler, which closes every
 * open object within one deadline of 2 s. Each child ({@link SignalledHost}) is signalled only once it
 * has said that it is in its state; the time is taken from the signal to the child's end.
 */
class SignalledExitTest {
    /** How long after SIGTERM a host may take to end. */
    private static final long EXIT_LIMIT_MS = 3000;
    /** How long after a write held in the kernel returns the host may take to end. */
    private static final long AFTER_HELD_WRITE_LIMIT_MS = 1000;
    /**
     * How long after SIGTERM a host may take to end while a write held in the kernel makes openings or
     * closes of the node wait there: the exit's one deadline of 2 s for all objects, and the JVM's own end;
     * an exit that waited for an opening, or 2 s for each object, would take longer.
     */
    private static final long HELD_NODE_EXIT_LIMIT_MS = 4000;
    /** A child that has not reached its state by then, or not ended after the signal, is hung. */
    private static final long HANG_LIMIT_S = 60;
    /** A JVM ended by SIGTERM exits with 128 + 15. */
    private static final int SIGTERM_STATUS = 143;
    private static final Pattern READY = Pattern.compile("^ready at (\\d+)$", Pattern.MULTILINE);
    private static final Pattern TASK_FINISHED = Pattern.compile("^InputReportListeningTask: finished$", Pattern.MULTILINE);
    private static final Pattern WRITE_BEGUN = Pattern.compile("^write begun at (\\d+)$", Pattern.MULTILINE);

    /** What a signalled child did: its status, its output, and the times of the signal and its end. */
    private static final class SignalledRun {
        final int status;
        final String output;
        final String errors;           // its standard error
        final long signalMillis;      // System.currentTimeMillis, for the child's own stamps
        final long signalToEndMillis;  // measured with System.nanoTime
        final long endMillis;

        SignalledRun(int status, String output, String errors, long signalMillis, long signalToEndMillis, long endMillis) {
            this.status = status;
            this.output = output;
            this.errors = errors;
            this.signalMillis = signalMillis;
            this.signalToEndMillis = signalToEndMillis;
            this.endMillis = endMillis;
        }

        /** The listening tasks that ended after the child said it was ready: those the exit stopped. */
        long tasksFinishedAfterTheSignal() {
            Matcher ready = READY.matcher(output);
            assertTrue(ready.find(), output);
            return TASK_FINISHED.matcher(output.substring(ready.end())).results().count();
        }

        long stamp(Pattern pattern) {
            Matcher stamp = pattern.matcher(output);
            assertTrue(stamp.find(), "the child printed no " + pattern + ":\n" + output);
            return Long.parseLong(stamp.group(1));
        }
    }

    /** The child's standard output as it comes, line by line. */
    private static final class OutputCollector extends Thread {
        private final BufferedReader reader;
        private final StringBuilder text = new StringBuilder();
        private boolean ended;

        OutputCollector(Process child) {
            super("child output");
            reader = new BufferedReader(new InputStreamReader(child.getInputStream(), StandardCharsets.UTF_8));
            setDaemon(true);
        }

        @Override
        public void run() {
            try {
                for (String line; (line = reader.readLine()) != null;) {
                    synchronized (this) {
                        text.append(line).append('\n');
                        notifyAll();
                    }
                }
            } catch (IOException ignored) {
                // the stream ends with the child
            }
            synchronized (this) {
                ended = true;
                notifyAll();
            }
        }

        synchronized String text() {
            return text.toString();
        }

        /** True once a line matches; false when the output ends first or the time runs out. */
        synchronized boolean awaitLine(Pattern pattern, long timeoutMillis) throws InterruptedException {
            long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(timeoutMillis);
            while (!pattern.matcher(text).find()) {
                long left = TimeUnit.NANOSECONDS.toMillis(deadline - System.nanoTime());
                if (ended || left <= 0)
                    return false;
                wait(left);
            }
            return true;
        }

        synchronized boolean awaitEnd(long timeoutMillis) throws InterruptedException {
            long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(timeoutMillis);
            while (!ended) {
                long left = TimeUnit.NANOSECONDS.toMillis(deadline - System.nanoTime());
                if (left <= 0)
                    return false;
                wait(left);
            }
            return true;
        }
    }

    /** Starts the child in that state, sends it SIGTERM once it is there, and waits for its end. */
    private static SignalledRun signalInState(String state) throws IOException, InterruptedException {
        // Standard error apart, so that the JVM's own lines (there, ChildJvm) never cut the child's lines.
        Path stderr = Files.createTempFile("norvia-child", ".err");
        try {
            Process child = ChildJvm.builder(System.getProperty("java.class.path"), SignalledHost.class, state)
                    .redirectError(stderr.toFile()).start();
            OutputCollector output = new OutputCollector(child);
            output.start();
            boolean ready = output.awaitLine(READY, TimeUnit.SECONDS.toMillis(HANG_LIMIT_S));
            long signalMillis = System.currentTimeMillis();
            long signalNanos = System.nanoTime();
            if (ready)
                child.toHandle().destroy();  // SIGTERM; Process.destroy() would also close the child's output
            boolean ended = ready && child.waitFor(HANG_LIMIT_S, TimeUnit.SECONDS);
            long signalToEndMillis = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - signalNanos);
            long endMillis = System.currentTimeMillis();
            if (!ended)
                child.destroyForcibly().waitFor();
            output.awaitEnd(TimeUnit.SECONDS.toMillis(HANG_LIMIT_S));
            String errors = Files.readString(stderr, StandardCharsets.UTF_8);
            System.out.println("--- child " + SignalledHost.class.getSimpleName() + " " + state + "\n"
                    + output.text() + "--- its standard error\n" + errors + "--- end of child");
            if (!ready)
                fail("the child never said it was in the state " + state + ":\n" + output.text() + errors);
            if (!ended)
                fail("the child did not end within " + HANG_LIMIT_S + " s of SIGTERM:\n" + output.text());
            assertFalse(ChildJvm.JNI_CHECKER_OUTPUT.matcher(output.text() + errors).find(),
                    "JNI checker output from the child:\n" + output.text() + errors);
            return new SignalledRun(child.exitValue(), output.text(), errors, signalMillis, signalToEndMillis, endMillis);
        } finally {
            Files.deleteIfExists(stderr);
        }
    }

    static Stream<Arguments> states() {
        return Stream.of(
                Arguments.of("idle", 2, "two objects open and idle"),
                Arguments.of("reading", 1, "a thread waiting in readPolybeamRow"),
                Arguments.of("owed-answer", 1, "a thread in writeMultiByteMessage waiting for the answer owed to the write before"),
                Arguments.of("mid-row", 1, "a listening pass in the middle of a row whose rest never comes"),
                Arguments.of("eight-objects", 8, "eight objects open, their passes waiting for answers"));
    }

    @ParameterizedTest(name = "{2}")
    @MethodSource("states")
    void aHostGivenSigtermEndsWithinThreeSeconds(String state, int objectsOpen, String situation) throws Exception {
        SignalledRun run = signalInState(state);

        System.out.println("ended " + run.signalToEndMillis + " ms after SIGTERM");
        assertEquals(SIGTERM_STATUS, run.status, "exit status:\n" + run.output);
        assertTrue(run.signalToEndMillis < EXIT_LIMIT_MS, "ended " + run.signalToEndMillis + " ms after SIGTERM");
        assertEquals(objectsOpen, run.tasksFinishedAfterTheSignal(), "listening tasks the exit ended:\n" + run.output);
    }

    @Test
    void aHostGivenSigtermWhileAWriteIsHeldInTheKernelEndsWithinASecondOfItsReturn() throws Exception {
        SignalledRun run = signalInState("held-report");

        assertEquals(SIGTERM_STATUS, run.status, "exit status:\n" + run.output);
        assertEquals(1, run.tasksFinishedAfterTheSignal(), "listening tasks the exit ended:\n" + run.output);
        assertTrue(run.signalMillis < run.stamp(WRITE_BEGUN) + SignalledHost.HOLD_MS,
                "signalled after the hold had run out: the write was not held at the signal");
        // The hold began after the stamp, so the held write returned no earlier than this: the time from
        // there to the end is at least the time from its return to the end.
        long holdRanOutNoEarlierThan = run.stamp(WRITE_BEGUN) + SignalledHost.HOLD_MS;
        long afterReturnMillis = run.endMillis - holdRanOutNoEarlierThan;
        System.out.println("ended " + run.signalToEndMillis + " ms after SIGTERM, at most " + afterReturnMillis
                + " ms after the held write's return (negative: before it)");
        assertTrue(afterReturnMillis < AFTER_HELD_WRITE_LIMIT_MS,
                "ended up to " + afterReturnMillis + " ms after the held write returned");
    }

    static Stream<Arguments> heldNodes() {
        return Stream.of(
                Arguments.of("held-report-openings", 2,
                        "an object's write held in the kernel, objects opening behind it, one idle"),
                Arguments.of("foreign-held-report", SignalledHost.HELD_BACK_OBJECTS,
                        "objects idle while a write the library does not know of holds every close(2) in the kernel"));
    }

    @ParameterizedTest(name = "{2}")
    @MethodSource("heldNodes")
    void aHostGivenSigtermWhileTheKernelHoldsTheNodeEndsWithinOneDeadline(String state, int objectsOpen, String situation)
            throws Exception {
        SignalledRun run = signalInState(state);

        System.out.println("ended " + run.signalToEndMillis + " ms after SIGTERM (the write held for "
                + SignalledHost.LONG_HOLD_MS + " ms)");
        assertEquals(SIGTERM_STATUS, run.status, "exit status:\n" + run.output);
        assertTrue(run.signalToEndMillis < HELD_NODE_EXIT_LIMIT_MS,
                "ended " + run.signalToEndMillis + " ms after SIGTERM:\n" + run.output);
        assertEquals(objectsOpen, run.tasksFinishedAfterTheSignal(), "listening tasks the exit ended:\n" + run.output);
        // A JVM that crashed or aborted in its exit says so on standard error (and in an hs_err file).
        assertFalse(run.errors.contains("A fatal error") || run.errors.contains("hs_err") || run.errors.contains("Exception"),
                "standard error:\n" + run.errors);
    }
}
