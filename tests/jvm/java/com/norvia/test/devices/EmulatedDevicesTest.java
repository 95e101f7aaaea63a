package com.norvia.test.devices;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;

import com.norvia.usb.Ups;
import com.norvia.usb.testing.EmulatedUps;
import com.norvia.usb.testing.EmulatedUps.Device;
import com.norvia.usb.testing.EmulatedUpsException;
import com.norvia.usb.testing.EmulatedUpsExtension;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.time.Duration;
import java.util.Arrays;
import java.util.List;
import java.util.Optional;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.ExtendWith;

/**
 * The devices of norvia-emulate --devices ups,ups:NORVIA-DEMO-B,hid (two UPSes, then another vendor's HID
 * device) through EmulatedUps, as a Java client sees them: their nodes in /dev/usb and sysfs, numbered as the
 * kernel numbers them at each plug-in, and the answers of each UPS, which name it. Each test starts from that
 * layout (EmulatedUpsExtension resets it).
 */
@ExtendWith(EmulatedUpsExtension.class)
class EmulatedDevicesTest {
    private static final Duration CALL_DEADLINE = Duration.ofSeconds(5);
    private static final List<Device> START = List.of(new Device("ups1", "hiddev0"), new Device("ups2", "hiddev1"),
            new Device("hid1", "hiddev2"));

    private final EmulatedUps emulated = EmulatedUps.fromEnvironment();

    /** The nodes in /dev/usb, in name order. */
    private static List<String> listed() {
        String[] names = new File("/dev/usb").list();
        if (names == null)
            return List.of();
        Arrays.sort(names);
        return List.of(names);
    }

    private static String vendorOf(String node) throws Exception {
        return Files.readString(Path.of("/sys/class/usbmisc/" + node + "/device/../idVendor"));
    }

    /** The answer of a UPS named by its serial: the message, the serial's bytes, then i. */
    private static byte[] namedAnswer(byte[] message, String serial) {
        byte[] name = serial.getBytes(StandardCharsets.US_ASCII);
        byte[] answer = new byte[Ups.ANSWER_BYTES];
        for (int i = 0; i < answer.length; ++i)
            answer[i] = i < message.length ? message[i]
                    : i - message.length < name.length ? name[i - message.length] : (byte) i;
        return answer;
    }

    /** The UPS that openFirst() finds (the one at hiddev0), its serial and its answer to one message. */
    private static String exchangeWithTheFirst(byte[] message) {
        return assertTimeoutPreemptively(CALL_DEADLINE, () -> {
            try (Ups ups = Ups.openFirst()) {
                String serial = ups.device().serial();
                assertArrayEquals(namedAnswer(message, serial), ups.exchange(message), "the answer of " + serial);
                return serial;
            }
        });
    }

    @Test
    void theDevicesAreAtTheLowestNumbersInTheOrderTheyCame() throws Exception {
        assertEquals(START, emulated.devices());
        assertEquals(List.of("hiddev0", "hiddev1", "hiddev2"), listed());
        assertEquals("0b2c\n", vendorOf("hiddev0"));
        assertEquals("0b2c\n", vendorOf("hiddev1"));
        assertEquals("046d\n", vendorOf("hiddev2"));
        assertEquals(Optional.of("hiddev0"), emulated.node());
        assertEquals("ups1", emulated.deviceName());
        assertEquals(Optional.of("hiddev2"), emulated.device("hid1").node());
    }

    @Test
    void aNodesModeChangesAsUdevWouldChangeItUntilTheReset() throws Exception {
        Path other = Path.of("/dev/usb/hiddev2");
        assertEquals("rw-------", PosixFilePermissions.toString(Files.getPosixFilePermissions(other)));
        emulated.device("hid1").setMode(0660);
        assertEquals("rw-rw----", PosixFilePermissions.toString(Files.getPosixFilePermissions(other)));
        emulated.reset();
        assertEquals("rw-------", PosixFilePermissions.toString(Files.getPosixFilePermissions(other)));
    }

    @Test
    void aUpsReplugedFirstTakesHiddev0AndItsAnswersNameIt() throws Exception {
        assertEquals("NORVIA-DEMO-0001", exchangeWithTheFirst(new byte[] {1, 2, 3}));

        emulated.unplug();
        emulated.device("ups2").unplug();
        assertEquals(List.of("hiddev2"), listed());
        assertEquals(Optional.empty(), emulated.node());
        emulated.device("ups2").replug();
        emulated.replug();
        assertEquals(List.of(new Device("ups1", "hiddev1"), new Device("ups2", "hiddev0"), new Device("hid1", "hiddev2")),
                emulated.devices());
        assertEquals("NORVIA-DEMO-B", exchangeWithTheFirst(new byte[] {4, 5}));

        emulated.reset();
        assertEquals(START, emulated.devices());
        assertEquals("NORVIA-DEMO-0001", exchangeWithTheFirst(new byte[] {6}));
    }

    @Test
    void otherDevicesComeAndGoOnTheirOwnAndAResetTakesTheNewOnesAway() throws Exception {
        EmulatedUps other = emulated.device("hid1");
        other.unplug();
        assertFalse(emulated.devices().get(2).pluggedIn());
        assertEquals(List.of("hiddev0", "hiddev1"), listed());
        assertEquals(new Device("lp1", "lp2"), emulated.plug("lp"));
        assertEquals(new Device("ups3", "hiddev3"), emulated.plug("ups:NORVIA-DEMO-C"));
        other.replug();
        assertEquals(Optional.of("hiddev4"), other.node());
        assertEquals("04b8\n", vendorOf("lp2"));
        assertEquals("046d\n", vendorOf("hiddev4"));
        assertEquals(List.of("hiddev0", "hiddev1", "hiddev3", "hiddev4", "lp2"), listed());
        EmulatedUpsException notAUps = assertThrows(EmulatedUpsException.class, () -> other.setSilent(true));
        assertEquals("norvia-emulate refused \"on hid1 silent\": hid1 is not a UPS: it takes unplug, replug, node, mode"
                + " and status", notAUps.getMessage());
        assertThrows(EmulatedUpsException.class, () -> emulated.device("ups9").unplug());

        emulated.reset();
        assertEquals(List.of(START.get(0), START.get(1), START.get(2), new Device("lp1", null), new Device("ups3", null)),
                emulated.devices());
        assertEquals(List.of("hiddev0", "hiddev1", "hiddev2"), listed());
    }
}
