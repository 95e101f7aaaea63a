package com.norvia.test.natives;

import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;

import com.norvia.tools.Probe;

import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.time.Duration;

/** One run of the probe in this JVM, and what it printed (copied to this JVM's output too). */
public final class ProbeRun {
    public final int status;
    public final String out;
    public final String err;

    private ProbeRun(int status, String out, String err) {
        this.status = status;
        this.out = out;
        this.err = err;
    }

    /** Runs the probe with these arguments under a deadline of 10 s: discovery, one exchange, the close. */
    public static ProbeRun of(String... args) {
        ByteArrayOutputStream outBytes = new ByteArrayOutputStream();
        ByteArrayOutputStream errBytes = new ByteArrayOutputStream();
        int status = assertTimeoutPreemptively(Duration.ofSeconds(10), () -> Probe.run(args,
                new PrintStream(outBytes, true, StandardCharsets.UTF_8),
                new PrintStream(errBytes, true, StandardCharsets.UTF_8)), "the probe did not end within 10 s");
        ProbeRun run = new ProbeRun(status, outBytes.toString(StandardCharsets.UTF_8),
                errBytes.toString(StandardCharsets.UTF_8));
        System.out.print(run.out);
        System.out.print(run.err);
        return run;
    }

    /** The first line of the standard output: the probe's headline. */
    public String headline() {
        return out.lines().findFirst().orElse("");
    }
}
