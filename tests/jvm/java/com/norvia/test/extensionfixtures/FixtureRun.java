package com.norvia.test.extensionfixtures;

import static org.junit.platform.engine.discovery.DiscoverySelectors.selectClass;

import java.util.LinkedHashMap;
import java.util.Map;

import org.junit.platform.engine.TestExecutionResult;
import org.junit.platform.launcher.TestExecutionListener;
import org.junit.platform.launcher.TestIdentifier;
import org.junit.platform.launcher.core.LauncherDiscoveryRequestBuilder;
import org.junit.platform.launcher.core.LauncherFactory;

/**
 * Runs the JUnit tests of one class of this package (none of the JVM tests' packages: they run only through
 * here) in this JVM, as a build tool would, and gives how each test and the class itself ended.
 */
public final class FixtureRun {
    private FixtureRun() {
    }

    /**
     * The results by display name: the class's simple name, and each test method's name with its
     * parameter types, for example {@code "takesTheUps(EmulatedUps)"}.
     */
    public static Map<String, TestExecutionResult> run(Class<?> fixture) {
        return run(fixture, Map.of());
    }

    /** The results, as {@link #run(Class)} gives them, of a run with these configuration parameters. */
    public static Map<String, TestExecutionResult> run(Class<?> fixture, Map<String, String> parameters) {
        Map<String, TestExecutionResult> results = new LinkedHashMap<>();
        TestExecutionListener listener = new TestExecutionListener() {
            @Override
            public void executionFinished(TestIdentifier test, TestExecutionResult result) {
                results.put(test.getDisplayName(), result);
            }
        };
        LauncherFactory.create().execute(LauncherDiscoveryRequestBuilder.request().selectors(selectClass(fixture))
                .configurationParameters(parameters).build(), listener);
        return results;
    }
}
