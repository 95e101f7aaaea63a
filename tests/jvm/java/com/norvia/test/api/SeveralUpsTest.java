package com.norvia.test.api;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.norvia.test.emulator.UpsEmulator;
import com.norvia.test.emulator.UpsEmulator.Node;
import com.norvia.usb.Ups;
import com.norvia.usb.UpsDevice;
import com.norvia.usb.UpsException;
import com.norvia.usb.UpsException.Reason;

import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.time.Duration;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Several UPSes at once: the list of every UPS found, an open by serial, exchanges on two UPSes from two
 * threads side by side, and reconnects that follow a UPS by its serial to whichever node it comes back at.
 */
class SeveralUpsTest extends ApiTest {
    private static final byte[] MESSAGE = {0x01, 0x02, 0x0a};

    private static Node ups(String node, String serial) {
        return new Node().name(node).serial(serial.getBytes(StandardCharsets.US_ASCII));
    }

    private static Path dev(String node) {
        return Paths.get("/dev/usb", node);
    }

    private static byte[] echoAnswer(byte[] message) {
        return Arrays.copyOfRange(UpsEmulator.echoRow(message), 1, 64);
    }

    /** Adds echoing UPSes, each "node:serial". */
    private void plug(String... nodes) {
        for (String entry : nodes) {
            String[] parts = entry.split(":");
            emulator.addNode(ups(parts[0], parts[1]));
            emulator.answerWithEcho(parts[0]);
        }
    }

    @Test
    void theListHoldsEveryUpsInTheOrderOfItsNodeMoreThanTheHostClassesFive() throws Exception {
        emulator.addNode(new Node().vendor(0x046d));  // another vendor's device came first
        for (int i = 1; i <= 7; ++i)
            emulator.addNode(ups("hiddev" + i, "SN-" + i).product(0x0001 + i));

        List<UpsDevice> found = within("list", Ups::list);

        assertEquals(7, found.size(), found.toString());
        for (int i = 1; i <= 7; ++i) {
            UpsDevice device = found.get(i - 1);
            assertEquals(dev("hiddev" + i), device.node());
            assertEquals("SN-" + i, device.serial());
            assertEquals(0x0B2C, device.vendorId());
            assertEquals(0x0001 + i, device.productId());
            assertEquals(String.format("HID\\Vid_0b2c&Pid_%04x\\SN-%d\n", 0x0001 + i, i), device.pathText());
        }
        assertEquals(0, emulator.openCount("hiddev3"), "descriptors the list left open");
    }

    @Test
    void theListIsEmptyWithoutAUps() throws Exception {
        assertEquals(List.of(), within("list", Ups::list));
    }

    static Stream<Arguments> openings() {
        return Stream.of(
                Arguments.of("the serial at the third node", "SN-C", List.of("hiddev0:SN-A", "hiddev1:SN-B",
                        "hiddev2:SN-C"), "hiddev2"),
                Arguments.of("the serial behind another vendor's device", "SN-B", List.of("hiddev1:SN-B"),
                        "hiddev1"),
                Arguments.of("two UPSes with the serial: the lower node", "SN-D", List.of("hiddev1:SN-A",
                        "hiddev2:SN-D", "hiddev3:SN-D"), "hiddev2"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("openings")
    void anOpenBySerialReachesThatUpsAlone(String name, String serial, List<String> nodes, String expected)
            throws Exception {
        if (nodes.stream().noneMatch(node -> node.startsWith("hiddev0:")))
            emulator.addNode(new Node().vendor(0x046d));  // another vendor's device came first
        plug(nodes.toArray(String[]::new));

        Ups ups = open(serial);

        assertEquals(dev(expected), ups.device().node());
        assertEquals(serial, ups.device().serial());
        assertArrayEquals(echoAnswer(MESSAGE), within("exchange", () -> ups.exchange(MESSAGE)));
        for (String node : nodes) {
            String name0 = node.split(":")[0];
            assertEquals(name0.equals(expected) ? 1 : 0, emulator.outputReports(name0).size(),
                    "reports that reached " + name0);
        }
    }

    @Test
    void anOpenBySerialThatNoUpsHasIsNoUpsAndNamesTheUpsesFound() throws Exception {
        plug("hiddev0:SN-A", "hiddev1:SN-B");

        UpsException failure = failure("open", () -> Ups.open("SN-Z"));

        assertEquals(Reason.NO_UPS, failure.reason());
        assertTrue(failure.getMessage().startsWith("No UPS with the serial SN-Z found; the UPSes found: SN-A at"
                + " /dev/usb/hiddev0, SN-B at /dev/usb/hiddev1.\nWhat this machine shows:\n"), failure.getMessage());
        assertEquals(0, Ups.openCount());
        assertThrows(IllegalArgumentException.class, () -> Ups.open("Unknown"));
        assertThrows(IllegalArgumentException.class, () -> Ups.open(""));
    }

    @Test
    void twoUpsesFromTwoThreadsExchangeSideBySideEachGettingOnlyItsOwnAnswers() throws Exception {
        for (String[] ups : new String[][] {{"hiddev0", "SN-A"}, {"hiddev1", "SN-B"}}) {
            emulator.addNode(ups(ups[0], ups[1]));
            emulator.answerWithNamedEcho(ups[0], ups[1].getBytes(StandardCharsets.US_ASCII));
        }
        Ups a = open("SN-A");
        Ups b = open("SN-B");
        final int count = 500;

        TwoThreadExchanges run = TwoThreadExchanges.run(a, b, count, Duration.ofSeconds(60));

        assertEquals(List.of(), run.wrong, "answers that did not name their own UPS and message");
        double overlap = run.bothInFlightShare();
        System.out.printf("two UPSes, %d exchanges each: both in flight %.0f %% of %d ms%n", count,
                100 * overlap, TimeUnit.NANOSECONDS.toMillis(run.runNanos()));
        assertTrue(overlap > 0.5, "both in flight only " + overlap + " of the run");
    }

    /** Unplugs the UPS at the node and takes its node away; its object's next exchange is UNPLUGGED. */
    private void unplug(Ups ups, String node) {
        emulator.unplug(node);
        emulator.removeNode(node);
        assertEquals(Reason.UNPLUGGED, failure("exchange", () -> ups.exchange(MESSAGE)).reason());
    }

    @Test
    void aReconnectFollowsTheSerialToAnotherNodeAndTakesNoOtherUps() throws Exception {
        plug("hiddev0:SN-A", "hiddev1:SN-B");
        Ups ups = open("SN-B");
        unplug(ups, "hiddev1");
        CallThread reconnect = CallThread.start("reconnect", () -> {
            ups.reconnect(Duration.ofSeconds(20));
            return null;
        });
        assertTrue(log.waitFor("FINE reconnecting", PATIENCE_MS), "the reconnect did not start");

        plug("hiddev3:SN-C");  // another UPS comes first: not the one looked for
        plug("hiddev2:SN-B");  // the UPS, back at another node
        CallThread.Outcome outcome = reconnect.outcome(PATIENCE_MS);

        assertEquals(null, outcome.failure(), outcome.toString());
        assertEquals(dev("hiddev2"), ups.device().node());
        assertEquals("SN-B", ups.device().serial());
        assertArrayEquals(echoAnswer(MESSAGE), within("exchange", () -> ups.exchange(MESSAGE)));
        assertEquals(1, emulator.outputReports("hiddev2").size(), "reports that reached the UPS's new node");
        assertEquals(0, emulator.outputReports("hiddev3").size(), "reports that reached the other UPS");
        assertEquals(0, emulator.outputReports("hiddev0").size(), "reports that reached the first UPS");
    }

    static Stream<Arguments> firstOpens() {
        return Stream.of(
                Arguments.of("with a serial: only that serial", new Node(), "SN0001", null),
                Arguments.of("without a serial: the first UPS found", new Node().noSerialUsage(), "Unknown", "SN-X"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("firstOpens")
    void aReconnectOfTheFirstUpsLooksForItsSerialIfItHadOne(String name, Node first, String serial, String takes)
            throws Exception {
        emulator.addNode(first);
        emulator.answerWithEcho(UpsEmulator.HIDDEV0);
        Ups ups = open();
        assertEquals(serial, ups.device().serial());
        unplug(ups, UpsEmulator.HIDDEV0);
        plug("hiddev1:SN-X");

        if (takes == null) {
            UpsException failure = failure("reconnect", () -> ups.reconnect(Duration.ZERO));
            assertEquals(Reason.NO_UPS, failure.reason());
            assertTrue(failure.getMessage().startsWith("the UPS did not come back within 0 ms. No UPS with the"
                    + " serial SN0001 found; the UPSes found: SN-X at /dev/usb/hiddev1."), failure.getMessage());
            assertTrue(ups.isUnplugged());
            assertEquals(0, emulator.outputReports("hiddev1").size());
        } else {
            within("reconnect", () -> { ups.reconnect(Duration.ZERO); return null; });
            assertEquals(takes, ups.device().serial());
            assertEquals(dev("hiddev1"), ups.device().node());
            assertArrayEquals(echoAnswer(MESSAGE), within("exchange", () -> ups.exchange(MESSAGE)));
        }
    }
}
