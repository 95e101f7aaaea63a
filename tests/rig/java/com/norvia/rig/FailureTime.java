package com.norvia.rig;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Optional;
import org.junit.jupiter.api.extension.ExtensionContext;
import org.junit.jupiter.api.extension.TestWatcher;

/**
 * Prints a failed test the moment it has failed, with the guest's uptime, in the form of the
 * guest job's own lines: JUnit's tree of results comes only once every test has run, and how soon
 * a fault is seen counts from the machine's boot.
 */
public final class FailureTime implements TestWatcher {
    @Override
    public void testFailed(ExtensionContext context, Throwable cause) {
        System.out.println("rig: [" + uptime() + " s] FAILED " + context.getRequiredTestClass().getSimpleName() + "."
                + context.getDisplayName() + ": " + cause);
        System.out.flush();
    }

    @Override
    public void testAborted(ExtensionContext context, Throwable cause) {
        testFailed(context, cause);
    }

    @Override
    public void testDisabled(ExtensionContext context, Optional<String> reason) {
    }

    @Override
    public void testSuccessful(ExtensionContext context) {
    }

    private static String uptime() {
        try {
            return Files.readString(Path.of("/proc/uptime")).split(" ")[0];
        } catch (IOException unreadable) {
            return "?";
        }
    }
}
