package com.norvia.test.natives;

import static com.norvia.test.emulator.UpsEmulator.HIDDEV0;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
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
