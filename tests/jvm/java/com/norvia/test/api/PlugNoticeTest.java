package com.norvia.test.api;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.norvia.test.emulator.UpsEmulator;
import com.norvia.test.emulator.UpsEmulator.Node;
import com.norvia.usb.Ups;
import com.norvia.usb.UpsDevice;
import com.norvia.usb.UpsException.Reason;

import java.nio.charset.StandardCharsets;
import java.nio.file.Paths;
import java.time.Duration;
import java.util.List;
import java.util.Optional;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Word of a UPS that comes or goes, from the kernel's notices of the nodes (here the emulator's testbed, whose
 * {@code /dev/usb} comes with its first node and goes with its last, as the kernel's does): a wait for a UPS,
 * any or one by serial, ends when it is plugged in, and a wait for an object's unplug ends when its node goes.
 * Every wait is long (20 s) and must end within the patience of a test: a wait that polled no more or missed
 * the notice would fail.
 */
class PlugNoticeTest extends ApiTest {
    private static final Duration LONG = Duration.ofSeconds(20);

    private static Node ups(String node, String serial) {
        return new Node().name(node).serial(serial.getBytes(StandardCharsets.US_ASCII));
    }

    static Stream<Arguments> plugs() {
        return Stream.of(
                Arguments.of("any UPS, no /dev/usb before", null, List.of(), List.of("hiddev0:SN-A"), "hiddev0:SN-A"),
                Arguments.of("a serial, no /dev/usb before, another UPS first", "SN-B", List.of(),
                        List.of("hiddev0:SN-A", "hiddev1:SN-B"), "hiddev1:SN-B"),
                Arguments.of("a serial, beside a UPS there before", "SN-B", List.of("hiddev0:SN-A"),
                        List.of("hiddev1:SN-B"), "hiddev1:SN-B"),
                Arguments.of("any UPS, another vendor's device there before", null, List.of("hiddev0:other"),
                        List.of("hiddev1:SN-C"), "hiddev1:SN-C"));
    }

    private void plug(String entry) {
        String[] parts = entry.split(":");
        emulator.addNode(parts[1].equals("other") ? new Node().name(parts[0]).vendor(0x046d) : ups(parts[0], parts[1]));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("plugs")
    void aWaitForAUpsEndsWhenItIsPluggedIn(String name, String serial, List<String> before, List<String> plugged,
                                           String expected) throws Exception {
        before.forEach(this::plug);
        WaitingCall<Optional<UpsDevice>> waiting = new WaitingCall<>("awaitPlugged", () -> Ups.awaitPlugged(serial, LONG), PATIENCE_MS);

        plugged.forEach(this::plug);
        Optional<UpsDevice> found = waiting.result();

        assertTrue(found.isPresent(), "no UPS found");
        String[] parts = expected.split(":");
        assertEquals(Paths.get("/dev/usb", parts[0]), found.get().node());
        assertEquals(parts[1], found.get().serial());
    }

    @Test
    void aWaitForAUpsThatDoesNotComeEndsEmptyAfterItsTimeout() throws Exception {
        emulator.addNode(ups("hiddev0", "SN-A"));
        long start = System.nanoTime();
        Optional<UpsDevice> found = within("awaitPlugged", () -> Ups.awaitPlugged("SN-B", Duration.ofMillis(300)));
        long millis = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
        assertEquals(Optional.empty(), found);
        assertTrue(millis >= 300, "gave up after " + millis + " ms");
        assertEquals("SN-A", within("awaitPlugged", () -> Ups.awaitPlugged(null, Duration.ZERO)).get().serial());
    }

    @Test
    void aWaitWhileNothingHappensLooksAtItsStartAndEndAndOnlyAtANoticeBetween() throws Exception {
        emulator.addNode(ups("hiddev0", "SN-A"));
        within("awaitPlugged", () -> Ups.awaitPlugged("SN-B", Duration.ofMillis(300)));  // the plug's notices
        int opens = emulator.totalOpens("hiddev0");

        assertEquals(Optional.empty(), within("awaitPlugged", () -> Ups.awaitPlugged("SN-B", Duration.ofSeconds(2))));

        // One look at once and one when the timeout has passed; one more only for a notice of the plug that
        // came later than the wait before took. A poll every 200 ms would make eleven.
        int looks = emulator.totalOpens("hiddev0") - opens;
        assertTrue(looks >= 2 && looks <= 3, looks + " discoveries in 2 s without a notice");
    }

    @Test
    void aWaitForTheUnplugEndsWhenTheNodeGoesAndLeavesTheObjectUnplugged() throws Exception {
        emulator.addEchoingUps();
        emulator.addNode(ups("hiddev1", "SN-B"));  // stays: /dev/usb stays too
        Ups ups = open();
        assertFalse(within("awaitUnplugged", () -> ups.awaitUnplugged(Duration.ofMillis(50))), "present");
        WaitingCall<Boolean> waiting = new WaitingCall<>("awaitUnplugged", () -> ups.awaitUnplugged(LONG), PATIENCE_MS);

        emulator.unplug(UpsEmulator.HIDDEV0);
        emulator.removeNode(UpsEmulator.HIDDEV0);

        assertTrue(waiting.result(), "the wait did not see the unplug");
        assertTrue(ups.isUnplugged());
        assertTrue(log.lines().contains("WARNING Norvia UPS SN0001 (HID\\Vid_0b2c&Pid_0001\\SN0001) is unplugged:"
                + " /dev/usb/hiddev0 is gone"), log.lines().toString());
        assertEquals(Reason.UNPLUGGED, failure("exchange", () -> ups.exchange(new byte[] {1})).reason());
    }

    @Test
    void aCloseEndsAWaitForTheUnplug() throws Exception {
        emulator.addEchoingUps();
        Ups ups = open();
        WaitingCall<Boolean> waiting = new WaitingCall<>("awaitUnplugged", () -> ups.awaitUnplugged(LONG), PATIENCE_MS);

        ups.close();

        Exception failure = org.junit.jupiter.api.Assertions.assertThrows(Exception.class, waiting::result);
        assertTrue(String.valueOf(failure.getCause()).contains("this object is closed"), failure.toString());
    }

    @Test
    void aReconnectWaitingForTheUpsOpensItWhenItComesBackAtANewNodeAfterDevUsbWent() throws Exception {
        emulator.addEchoingUps();
        Ups ups = open();
        emulator.unplug(UpsEmulator.HIDDEV0);
        emulator.removeNode(UpsEmulator.HIDDEV0);  // the last node: /dev/usb goes too
        assertEquals(Reason.UNPLUGGED, failure("exchange", () -> ups.exchange(new byte[] {1})).reason());
        WaitingCall<Void> reconnect = new WaitingCall<>("reconnect", () -> { ups.reconnect(LONG); return null; }, PATIENCE_MS);

        emulator.addNode(new Node().name("hiddev4"));
        emulator.answerWithEcho("hiddev4");
        reconnect.result();

        assertEquals(Paths.get("/dev/usb/hiddev4"), ups.device().node());
        byte[] message = {7, 8};
        assertArrayEquals(java.util.Arrays.copyOfRange(UpsEmulator.echoRow(message), 1, 64),
                within("exchange", () -> ups.exchange(message)));
    }
}
