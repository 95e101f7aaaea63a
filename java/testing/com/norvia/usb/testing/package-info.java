/**
 * Tests of a program that uses a Norvia UPS, run under {@code norvia-emulate}: {@link
 * com.norvia.usb.testing.EmulatedUps} unplugs and replugs the emulated UPS, makes it answer late or not at
 * all, and counts the messages it received, while the program under test talks to it through
 * {@code com.norvia.usb}.
 *
 * <p>{@code norvia-emulate -- COMMAND} runs the command (a JVM, or {@code mvn test} whose test JVM inherits its
 * environment) with one emulated UPS at {@code /dev/usb/hiddev0}, and names its control socket in the
 * environment variable {@value com.norvia.usb.testing.EmulatedUps#CONTROL_VARIABLE}.
 *
 * <h2>Example</h2>
 * A JUnit 5 test that checks that a program's code comes back after an unplug:
 * <pre>{@code
 * import com.norvia.usb.Ups;
 * import com.norvia.usb.UpsException;
 * import com.norvia.usb.testing.EmulatedUps;
 * import java.time.Duration;
 * import org.junit.jupiter.api.Test;
 * import static org.junit.jupiter.api.Assertions.*;
 *
 * class ReconnectTest {
 *     @Test
 *     void comesBackAfterAnUnplug() throws Exception {
 *         EmulatedUps emulated = EmulatedUps.fromEnvironment();
 *         try (Ups ups = Ups.openFirst()) {
 *             ups.exchange(new byte[] {0x01});
 *             emulated.unplug();
 *             UpsException failure = assertThrows(UpsException.class, () -> ups.exchange(new byte[] {0x01}));
 *             assertEquals(UpsException.Reason.UNPLUGGED, failure.reason());
 *             emulated.replug();
 *             ups.reconnect(Duration.ofSeconds(5));
 *             assertEquals(0x01, ups.exchange(new byte[] {0x01})[0]);
 *         }
 *     }
 * }
 * }</pre>
 * run as {@code norvia-emulate -- mvn test}. With {@link com.norvia.usb.testing.EmulatedUpsExtension} on the
 * class, the test takes the {@code EmulatedUps} as a parameter, finds the UPS reset before it, and is
 * skipped outside {@code norvia-emulate}; with {@code norvia.emulated.required=true} (a system property of the
 * test JVM, or {@code junit-platform.properties}) it fails there instead, saying what is missing.
 */
package com.norvia.usb.testing;
