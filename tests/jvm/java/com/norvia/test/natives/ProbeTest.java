package com.norvia.test.natives;

import static com.norvia.test.emulator.UpsEmulator.HIDDEV0;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.norvia.test.emulator.UpsEmulator.Node;
import com.norvia.tools.Probe;

import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.stream.Stream;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** The probe, run in this JVM against the emulated UPS. */
class ProbeTest extends EmulatedUpsTest {
    private String out;
    private String err;

    private int probe(String... args) {
        ByteArrayOutputStream outBytes = new ByteArrayOutputStream();
        ByteArrayOutputStream errBytes = new ByteArrayOutputStream();
        // A whole run of the probe: discovery, one exchange, the close.
        int status = assertTimeoutPreemptively(Duration.ofSeconds(10), () -> Probe.run(args,
                new PrintStream(outBytes, true, StandardCharsets.UTF_8),
                new PrintStream(errBytes, true, StandardCharsets.UTF_8)), "the probe did not end within 10 s");
        out = outBytes.toString(StandardCharsets.UTF_8);
        err = errBytes.toString(StandardCharsets.UTF_8);
        System.out.print(out);
        System.out.print(err);
        return status;
    }

    private void assertPrinted(String text, String output) {
        assertTrue(output.contains(text), "expected \"" + text + "\" in:\n" + output);
    }

    @Test
    void withoutUpsItSaysSoAndSucceeds() {
        emulator.addNode(new Node().vendor(0x1234));
        assertEquals(0, probe("01", "02"));
        assertPrinted("No UPS found", out);
        assertEquals(0, emulator.outputReports(HIDDEV0).size(), "reports sent");
    }

    @Test
    void withoutMessageItListsTheUps() {
        emulator.addEchoingUps();
        assertEquals(0, probe());
        assertPrinted("1 UPS found:", out);
        assertPrinted("path text: HID\\Vid_0b2c&Pid_0001\\SN0001\\n", out);
        assertPrinted("serial:    SN0001", out);
        assertEquals(0, emulator.outputReports(HIDDEV0).size(), "reports sent");
    }

    @Test
    void withMessageItPrintsTheAnswerRowAndClosesTheDevice() {
        emulator.addEchoingUps();

        assertEquals(0, probe("01 02", "0x0A"));

        assertPrinted("Sent 3 bytes: 01 02 0a", out);
        assertPrinted("  00: 89 01 02 0a 03 04 05 06 07 08 09 0a 0b 0c 0d 0e\n", out);
        assertPrinted("  30: 2f 30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e\n", out);
        assertArrayEquals(new int[] {0x01, 0x02, 0x0A}, emulator.outputReports(HIDDEV0).get(0).values);
        assertEquals(0, emulator.openCount(HIDDEV0), "hiddev0 closed again");
    }

    @Test
    void withoutAnswerItSaysNoRowCame() {
        emulator.addNode(new Node());  // answers nothing
        assertEquals(1, probe("7f"));
        assertPrinted("No row came within 400 ms.", out);
        assertEquals(0, emulator.openCount(HIDDEV0), "hiddev0 closed again");
    }

    // The diagnosis printed when no UPS is found: what the machine shows, and the exit status unchanged.

    private static final String UDEV_RULE_LINE = "\n  udev rule: ";

    @Test
    void withoutDevUsbTheDiagnosisSaysTheKernelShowsNoHiddevDevice() {
        assertEquals(0, probe("01"));
        assertPrinted("No UPS found", out);
        assertPrinted("What this machine shows:\n  /dev/usb does not exist: the kernel shows no hiddev device.", out);
        assertPrinted(UDEV_RULE_LINE, out);
    }

    @Test
    void aNodeOfAnotherVendorIsNamedWithItsVendorAndAccess() {
        emulator.addNode(new Node().vendor(0x046d));
        assertEquals(0, probe());
        assertPrinted("  /dev/usb/hiddev0: USB vendor 0x046d, not a Norvia UPS\n", out);
        assertTrue(out.matches("(?s).*\n    owner \\S+, group (\\S+), mode c[rwx-]{9}; this user \\(\\S+\\) is"
                + " (root, whom the mode does not restrict|in group \\1|not in group \\1)\n.*"), out);
        assertPrinted("    opening it for reading and writing: opens\n", out);
        assertPrinted(UDEV_RULE_LINE, out);
    }

    @Test
    void aUpsThisUserCannotOpenIsShownWithTheSystemsAnswerAndWhatToDo() {
        emulator.addNode(new Node().openErrno(13));  // EACCES, as for a user outside the node's group
        assertEquals(0, probe("01"));
        assertPrinted("No UPS found", out);
        assertPrinted("  /dev/usb/hiddev0: USB vendor 0x0b2c, a Norvia UPS\n", out);
        assertPrinted("    opening it for reading and writing: Permission denied\n"
                + "    This user may not use the UPS: install the udev rule (package libnorviausb-jni), add the user"
                + " to the group ups (sudo usermod -aG ups ", out);
        assertEquals(0, emulator.outputReports(HIDDEV0).size(), "reports sent");
    }

    @Test
    void aUpsOnlyAtHiddev1IsNamedAsNotProbed() {
        emulator.addNode(new Node().name("hiddev1"));
        assertEquals(0, probe());
        assertPrinted("No UPS found", out);
        assertPrinted("  /dev/usb/hiddev1: USB vendor 0x0b2c, a Norvia UPS\n", out);
        assertPrinted("  /dev/usb/hiddev1 is a Norvia UPS, but the library probes /dev/usb/hiddev0 only: unplug the"
                + " other HID devices (or plug the UPS in before them) so that the kernel numbers the UPS hiddev0.\n",
                out);
    }

    @Test
    void anotherDeviceAtHiddev0AndTheUpsAtHiddev1AreShownInTheKernelsOrder() {
        emulator.addNode(new Node().vendor(0x046d));  // a keyboard came first
        emulator.addNode(new Node().name("hiddev1"));
        assertEquals(0, probe());
        int other = out.indexOf("  /dev/usb/hiddev0: USB vendor 0x046d, not a Norvia UPS\n");
        int ups = out.indexOf("  /dev/usb/hiddev1: USB vendor 0x0b2c, a Norvia UPS\n");
        assertTrue(other >= 0 && ups > other, out);
        assertPrinted("  /dev/usb/hiddev1 is a Norvia UPS, but the library probes /dev/usb/hiddev0 only: unplug", out);
    }

    @Test
    void aUpsThatOpensButDoesNotAnswerIsToldToBeReplugged() {
        emulator.addNode(new Node().devinfoErrno(5));  // EIO: the device information query fails
        assertEquals(0, probe());
        assertPrinted("No UPS found", out);
        assertPrinted("  /dev/usb/hiddev0: USB vendor 0x0b2c, a Norvia UPS\n", out);
        assertPrinted("    opening it for reading and writing: opens\n    This user may use the UPS: if the library"
                + " still finds none or cannot open it, the UPS did not answer the library's queries", out);
    }

    @Test
    void aFoundUpsGetsNoDiagnosis() {
        emulator.addEchoingUps();
        assertEquals(0, probe("01"));
        assertFalse(out.contains("What this machine shows:"), out);
    }

    static Stream<Arguments> commandLines() {
        return Stream.of(
                Arguments.of(new String[] {"--help"}, 0, "Usage:"),
                Arguments.of(new String[] {"zz"}, 2, "not a hex byte: zz"),
                Arguments.of(new String[] {"123"}, 2, "not a hex byte: 123"),
                Arguments.of(new String[] {"00 ".repeat(64)}, 2, "a message has 1 to 63 bytes, not 64"));
    }

    @ParameterizedTest
    @MethodSource("commandLines")
    void commandLineUsage(String[] args, int status, String text) {
        emulator.addEchoingUps();
        assertEquals(status, probe(args));
        assertPrinted(text, out + err);
        assertEquals(0, emulator.totalOpens(HIDDEV0), "opens of hiddev0");
    }
}
