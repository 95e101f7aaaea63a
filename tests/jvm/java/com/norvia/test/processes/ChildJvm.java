package com.norvia.test.processes;

import static org.junit.jupiter.api.Assertions.assertNotNull;

import java.util.ArrayList;
import java.util.List;
import java.util.regex.Pattern;

/**
 * How the tests of this package start a child JVM: this JVM's java with -Xcheck:jni, its library path,
 * and the emulator's preloads inherited from this JVM; the child makes its own emulated UPS. The child's
 * standard output holds only the lines of its program and of the library, each written whole, so that a
 * test may take them as lines: the JVM's own messages go to standard error.
 */
final class ChildJvm {
    /** The JNI checker's warnings and errors, as run_jvm.sh finds them. */
    static final Pattern JNI_CHECKER_OUTPUT =
            Pattern.compile("WARNING|Warning: Calling other JNI functions|FATAL ERROR in native method");

    private ChildJvm() {
    }

    static ProcessBuilder builder(String classPath, Class<?> mainClass, String... args) {
        assertNotNull(System.getenv("LD_PRELOAD"), "this JVM must run under the emulator's preloads");
        List<String> command = new ArrayList<>(List.of(
                System.getProperty("java.home") + "/bin/java", "-Xcheck:jni",
                // The JVM writes its messages in pieces (its table of signal handlers under -Xcheck:jni,
                // printed once GLib in the testbed ignores SIGPIPE, comes field by field): on standard
                // output they would cut the child's lines. Both kinds, printed and logged, go apart.
                "-XX:+DisplayVMOutputToStderr", "-Xlog:disable", "-Xlog:all=warning:stderr",
                "-Djava.library.path=" + System.getProperty("java.library.path"),
                "-cp", classPath, mainClass.getName()));
        command.addAll(List.of(args));
        ProcessBuilder builder = new ProcessBuilder(command);
        builder.environment().remove("UMOCKDEV_DIR");  // the child makes its own testbed
        return builder;
    }
}
