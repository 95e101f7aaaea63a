package com.norvia.test.processes;

import static org.junit.jupiter.api.Assertions.assertNotNull;

import java.util.ArrayList;
import java.util.List;
import java.util.regex.Pattern;

/**
 * How the tests of this package start a child JVM: this JVM's java with -Xcheck:jni, its library path,
 * and the emulator's preloads inherited from this JVM; the child makes its own emulated UPS.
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
                "-Djava.library.path=" + System.getProperty("java.library.path"),
                "-cp", classPath, mainClass.getName()));
        command.addAll(List.of(args));
        ProcessBuilder builder = new ProcessBuilder(command);
        builder.environment().remove("UMOCKDEV_DIR");  // the child makes its own testbed
        return builder;
    }
}
