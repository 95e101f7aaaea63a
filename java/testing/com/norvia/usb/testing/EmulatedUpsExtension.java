package com.norvia.usb.testing;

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
    /** Made by JUnit through {@code @ExtendWith}. */
    public EmulatedUpsExtension() {
    }

    /** Skips the whole class at once outside {@code norvia-emulate}, when the extension is on the class. */
    @Override
    public void beforeAll(ExtensionContext context) {
        assumeUnderEmulate();
    }

    /** Skips the test outside {@code norvia-emulate}; resets the emulated UPS under it. */
    @Override
    public void beforeEach(ExtensionContext context) throws EmulatedUpsException {
        assumeUnderEmulate();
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

    private static void assumeUnderEmulate() {
        Assumptions.assumeTrue(EmulatedUps.isAvailable(), EmulatedUps::notUnderEmulate);
    }
}
