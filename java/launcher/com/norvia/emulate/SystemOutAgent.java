package com.norvia.emulate;

import java.io.BufferedOutputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.PrintStream;

/**
 * The agent of norvia-emulate's java ({@code /usr/share/norvia-emulate/bin/java}), which hands the JVM a
 * standard output of its own: {@code -javaagent:system-out-agent.jar=N} makes {@code System.out} write to
 * descriptor N, which the launcher opened on the standard output it was given, while descriptor 1, where
 * native code writes (the library's "USING SELECT" and listening-task lines, the JVM's own messages), is the
 * launcher's standard error. A test runner that reads its forked JVM's {@code System.out} as a channel (Maven
 * surefire 2.22) so gets the channel alone. It runs before the main class, so whatever takes
 * {@code System.out} at its start (surefire's booter) takes this one.
 */
public final class SystemOutAgent {
    private SystemOutAgent() {
    }

    /**
     * Points {@code System.out} at the descriptor named, as the JVM makes its own: buffered, flushed at every
     * line, in the default charset.
     *
     * @param descriptor the descriptor's number, which the launcher keeps open
     * @throws IOException when the descriptor cannot be opened (the JVM does not start then)
     */
    public static void premain(String descriptor) throws IOException {
        if (descriptor == null || !descriptor.matches("[0-9]+"))
            throw new IllegalArgumentException("system-out-agent.jar takes a descriptor number, not " + descriptor);
        // The descriptor opened anew through /proc (a pipe or terminal stays the same one), in append mode
        // so that a file is not written over.
        FileOutputStream channel = new FileOutputStream("/proc/self/fd/" + descriptor, true);
        System.setOut(new PrintStream(new BufferedOutputStream(channel, 128), true));
    }
}
