package com.norvia.test.api;

import static org.junit.jupiter.api.Assertions.assertEquals;

import com.norvia.usb.NodeFile;
import com.norvia.usb.NodeVerdict;
import com.norvia.usb.UpsException.Reason;

import java.util.stream.Stream;

import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The verdict on /dev/usb/hiddev0 decided from the facts alone, for the kinds of file that umockdev's stat
 * does not show as they are (ReasonTableTest has the cases the testbed can make, through the API and the
 * probe): every file that is no character device is no UPS, and so is a character device that opens without a
 * USB device behind it in sysfs, unless the discovery found a UPS there.
 */
class NodeVerdictTest {
    private static final String NODE = "/dev/usb/hiddev0";
    private static final int NORVIA = 0x0B2C;
    private static final long DEV_NULL = 1 << 8 | 3;       // makedev(1, 3)
    private static final long HIDDEV = 180 << 8 | 96;      // makedev(180, 96)
    private static final NodeFile UPS_NODE = new NodeFile('c', HIDDEV, null);

    static Stream<Arguments> cases() {
        return Stream.of(
                Arguments.of("no such name", null, null, "No such file or directory", false,
                        Reason.NO_UPS, "No UPS found: " + NODE + " does not exist."),
                Arguments.of("a regular file", new NodeFile('-', null, null), null, "opens", false,
                        Reason.NO_UPS, "No UPS found: " + NODE + " is a regular file, not a device node."),
                Arguments.of("a FIFO", new NodeFile('p', null, null), null, "opens", false,
                        Reason.NO_UPS, "No UPS found: " + NODE + " is a FIFO (named pipe), not a device node."),
                Arguments.of("a directory", new NodeFile('d', null, null), null, "Is a directory", false,
                        Reason.NO_UPS, "No UPS found: " + NODE + " is a directory, not a device node."),
                Arguments.of("a socket", new NodeFile('s', null, null), null, "No such device or address", false,
                        Reason.NO_UPS, "No UPS found: " + NODE + " is a socket, not a device node."),
                Arguments.of("a block device", new NodeFile('b', 8L << 8, null), null, "opens", false,
                        Reason.NO_UPS, "No UPS found: " + NODE + " is a block device 8:0, not a character device."),
                Arguments.of("a regular file, even with a Norvia vendor in sysfs", new NodeFile('-', null, null),
                        NORVIA, "opens", false,
                        Reason.NO_UPS, "No UPS found: " + NODE + " is a regular file, not a device node."),
                Arguments.of("a link that leads nowhere", new NodeFile('l', null, "/nonexistent/hiddev0"), null,
                        "No such file or directory", false, Reason.NO_UPS, "No UPS found: " + NODE + " is a symbolic"
                                + " link to /nonexistent/hiddev0, which does not exist."),
                Arguments.of("a link to /dev/null", new NodeFile('c', DEV_NULL, "/dev/null"), null, "opens", false,
                        Reason.NO_UPS, "No UPS found: " + NODE + " opens, but it is no Norvia UPS: sysfs shows no USB"
                                + " device for it (it is a character device 1:3) and it does not answer as a UPS."),
                Arguments.of("a node without vendor in sysfs that the discovery found", UPS_NODE, null, "opens", true,
                        Reason.OPEN_FAILED, "A UPS is at " + NODE + " and opens, but the library could not use it."),
                Arguments.of("another vendor, no device behind its node", UPS_NODE, 0x046d,
                        "No such device or address", false, Reason.OTHER_VENDOR, "No UPS found: the device at " + NODE
                                + " is not a Norvia UPS (USB vendor 0x046d; Norvia's is 0x0b2c)."),
                Arguments.of("ENXIO", UPS_NODE, NORVIA, "No such device or address", false,
                        Reason.NO_UPS, "No UPS found: no device answers behind " + NODE + " (No such device or"
                                + " address): the node stayed after its device went."),
                Arguments.of("ENODEV: gone while looked at", UPS_NODE, NORVIA, "No such device", true,
                        Reason.NO_UPS, "No UPS found: the device at " + NODE + " is gone (opening it answers No such"
                                + " device)."),
                Arguments.of("vendor unknown, refused", UPS_NODE, null, "Permission denied", false,
                        Reason.NO_PERMISSION, "The device at " + NODE + " (USB vendor unknown) may be a Norvia UPS,"
                                + " but this user (alice) cannot open it: Permission denied."),
                Arguments.of("EBUSY while the mode lets this process in", UPS_NODE, NORVIA, "Device or resource busy",
                        false, Reason.OPEN_FAILED, "A Norvia UPS is at " + NODE + ", but opening it fails: Device or"
                                + " resource busy."),
                Arguments.of("a Norvia UPS that opens", UPS_NODE, NORVIA, "opens", false,
                        Reason.OPEN_FAILED, "A Norvia UPS is at " + NODE + " and opens, but the library could not use"
                                + " it."));
    }

    @ParameterizedTest(name = "{0}: {5}")
    @MethodSource("cases")
    void oneVerdictPerCase(String name, NodeFile file, Integer vendor, String opened, boolean discovered,
                           Reason reason, String headline) {
        NodeVerdict verdict = NodeVerdict.decide(file, vendor, opened, true, discovered, "alice");
        assertEquals(reason, verdict.reason());
        assertEquals(headline, verdict.headline());
        assertEquals(reason == Reason.NO_UPS || reason == Reason.OTHER_VENDOR, verdict.noUpsThere(),
                "the probe's status 3 rather than 4");
    }

    @ParameterizedTest(name = "mode keeps this process out: {0}")
    @MethodSource("failedOpens")
    void aFailedOpenThatTheModeExplainsIsNoPermission(String opened) {
        NodeVerdict verdict = NodeVerdict.decide(UPS_NODE, NORVIA, opened, false, false, "alice");
        assertEquals(Reason.NO_PERMISSION, verdict.reason());
        assertEquals("A Norvia UPS is at " + NODE + ", but this user (alice) cannot open it: " + opened + ".",
                verdict.headline());
    }

    static Stream<String> failedOpens() {
        return Stream.of("Permission denied", "Operation not permitted", "Device or resource busy");
    }
}
