package com.norvia.usb.testing;

import org.junit.jupiter.api.Assertions;
import org.junit.jupiter.api.Assumptions;
import org.junit.jupiter.api.extension.BeforeAllCallback;
import org.junit.jupiter.api.extension.BeforeEachCallback;
import org.junit.jupiter.api.extension.ExtensionContext;
import org.junit.jupiter.api.extension.ParameterContext;
import org.junit.jupiter.api.extension.ParameterResolutionException;
import org.junit.jupiter.api.extension.ParameterResolver;

/**
 * A JUnit 5 extension for tests against the emulated UPS: before each test it {@linkplain EmulatedUps#reset()
 * resets} the UPS (plugged in, answering at once, sending nothing by itself), so that a test finds it as the
 * one before it found it, whatever that test left; and it gives an {@link EmulatedUps} parameter to a test
 * method, a lifecycle method or the test class's constructor.
 *
 * <p>When the JVM does not run under {@code norvia-emulate} ({@link EmulatedUps#isAvailable()} is false),
 * the tests are skipped, not failed: aborted by a JUnit assumption whose message says so, the whole class
 * at once when the extension is on the class. A test class whose instance lives for the whole class
 * ({@code @TestInstance(PER_CLASS)}) and that takes an {@code EmulatedUps} in its constructor fails then
 * instead, as JUnit makes that instance before any assumption.
 *
 * <p>A build that must run these tests sets the configuration parameter
 * {@value #REQUIRED_PARAMETER}{@code =true}: outside {@code norvia-emulate} they then fail, not skip, with a
 * message that says what is missing and how to run them under it, so that a build whose test JVM lost its
 * way to the emulated UPS (under Maven, a pom without surefire's {@code <jvm>}) is not green with every such
 * test skipped. JUnit reads the parameter from a system property of the test JVM, from
 * {@code junit-platform.properties} on the test class path, or from the launcher's own parameters. Under
 * Maven, in the configuration of surefire:
 * <pre>{@code
 * <systemPropertyVariables>
 *   <norvia.emulated.required>true</norvia.emulated.required>
 * </systemPropertyVariables>
 * }</pre>
 * {@code false}, or no parameter, skips; any other value fails every test the extension is on, naming it.
 *
 * <pre>{@code
 * @ExtendWith(EmulatedUpsExtension.class)
 * class ReconnectTest {
 *     @Test
 *     void comesBackAfterAnUnplug(EmulatedUps emulated) throws Exception {
 *         ...
 *     }
 * }
 * }</pre>
 *
 * <p>It needs JUnit Jupiter's API ({@code org.junit.jupiter:junit-jupiter-api}) on the test class path,
 * which a JUnit 5 test has; {@link EmulatedUps} alone needs only the Java runtime.
 */
public final class EmulatedUpsExtension implements BeforeAllCallback, BeforeEachCallback, ParameterResolver {
    /** The configuration parameter that turns the skip outside {@code norvia-emulate} into a failure. */
    public static final String REQUIRED_PARAMETER = "norvia.emulated.required";

    /** Made by JUnit through {@code @ExtendWith}. */
    public EmulatedUpsExtension() {
    }

    /**
     * Skips the whole class at once outside {@code norvia-emulate}, or fails it when
     * {@value #REQUIRED_PARAMETER} is true, when the extension is on the class.
     */
    @Override
    public void beforeAll(ExtensionContext context) {
        requireOrAssumeUnderEmulate(context);
    }

    /**
     * Skips the test outside {@code norvia-emulate}, or fails it when {@value #REQUIRED_PARAMETER} is true;
     * resets the emulated UPS under it.
     */
    @Override
    public void beforeEach(ExtensionContext context) throws EmulatedUpsException {
        requireOrAssumeUnderEmulate(context);
        EmulatedUps.fromEnvironment().reset();
    }

    @Override
    public boolean supportsParameter(ParameterContext parameter, ExtensionContext context) {
        return parameter.getParameter().getType() == EmulatedUps.class;
    }

    @Override
    public Object resolveParameter(ParameterContext parameter, ExtensionContext context) {
        if (!EmulatedUps.isAvailable())
            throw new ParameterResolutionException(EmulatedUps.notUnderEmulate());
        return EmulatedUps.fromEnvironment();
    }

    private static void requireOrAssumeUnderEmulate(ExtensionContext context) {
        if (required(context) && !EmulatedUps.isAvailable())
            Assertions.fail(EmulatedUps.notUnderEmulate() + " " + REQUIRED_PARAMETER + " is true, so the tests"
                    + " that need the emulated UPS fail here instead of being skipped. Under Maven, surefire's"
                    + " <jvm> names /usr/share/norvia-emulate/bin/java, the java that runs each test JVM under"
                    + " norvia-emulate (package norvia-emulate; see its examples/maven-junit).");
        Assumptions.assumeTrue(EmulatedUps.isAvailable(), EmulatedUps::notUnderEmulate);
    }

    /** The value of {@value #REQUIRED_PARAMETER}: false when it is not set; a test failure when it is neither. */
    private static boolean required(ExtensionContext context) {
        String value = context.getConfigurationParameter(REQUIRED_PARAMETER).orElse("false").trim();
        if (!value.equals("true") && !value.equals("false"))
            Assertions.fail(REQUIRED_PARAMETER + " is \"" + value + "\": it takes true (the tests fail outside"
                    + " norvia-emulate) or false (they are skipped there).");
        return value.equals("true");
    }
}
