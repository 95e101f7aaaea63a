package com.norvia.test.api;

import static org.junit.jupiter.api.Assertions.assertEquals;

import com.norvia.usb.NodeFile;
import com.norvia.usb.NodeVerdict;
import com.norvia.usb.UpsException.Reason;

import java.nio.file.Path;
import java.util.List;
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
        NodeVerdict verdict = NodeVerdict.decide(Path.of(NODE), file, vendor, opened, true, discovered, "alice");
        assertEquals(reason, verdict.reason());
        assertEquals(headline, verdict.headline());
        assertEquals(reason == Reason.NO_UPS || reason == Reason.OTHER_VENDOR, verdict.noUpsThere(),
                "the probe's status 3 rather than 4");
    }

    @ParameterizedTest(name = "mode keeps this process out: {0}")
    @MethodSource("failedOpens")
    void aFailedOpenThatTheModeExplainsIsNoPermission(String opened) {
        NodeVerdict verdict = NodeVerdict.decide(Path.of(NODE), UPS_NODE, NORVIA, opened, false, false, "alice");
        assertEquals(Reason.NO_PERMISSION, verdict.reason());
        assertEquals("A Norvia UPS is at " + NODE + ", but this user (alice) cannot open it: " + opened + ".",
                verdict.headline());
    }

    // A node that opens although its owner, group and mode keep this process out (an ACL entry for this
    // user, a capability such as CAP_DAC_OVERRIDE) is judged by the open: never NO_PERMISSION.
    static Stream<Arguments> opensAgainstTheMode() {
        return Stream.of(
                Arguments.of(NORVIA, true, Reason.OPEN_FAILED, "A Norvia UPS is at /dev/usb/hiddev3 and opens, but"
                        + " the library could not use it."),
                Arguments.of(null, true, Reason.OPEN_FAILED, "A UPS is at /dev/usb/hiddev3 and opens, but the library"
                        + " could not use it."),
                Arguments.of(null, false, Reason.NO_UPS, "No UPS found: /dev/usb/hiddev3 opens, but it is no Norvia"
                        + " UPS: sysfs shows no USB device for it (it is a character device 180:96) and it does not"
                        + " answer as a UPS."));
    }

    @ParameterizedTest(name = "vendor {0}, discovered {1}: {2}")
    @MethodSource("opensAgainstTheMode")
    void aNodeThatOpensIsJudgedByTheOpenNotByItsMode(Integer vendor, boolean discovered, Reason reason,
                                                     String headline) {
        NodeVerdict verdict = NodeVerdict.decide(Path.of("/dev/usb/hiddev3"), UPS_NODE, vendor, "opens", false,
                discovered, "alice");
        assertEquals(reason, verdict.reason());
        assertEquals(headline, verdict.headline());
        assertEquals(Path.of("/dev/usb/hiddev3"), verdict.node());
    }

    // Over every node, after a discovery that found no UPS: a UPS that cannot be used is named (the first, in
    // number order); "no UPS" only when no node holds one, with what each node is.
    private static NodeVerdict at(String name, Integer vendor, String opened) {
        return NodeVerdict.decide(Path.of("/dev/usb", name), UPS_NODE, vendor, opened, true, false, "alice");
    }

    static Stream<Arguments> layouts() {
        NodeVerdict keyboard = at("hiddev0", 0x046d, "opens");
        NodeVerdict key = at("hiddev1", 0x1050, "Permission denied");
        NodeVerdict gone = at("hiddev2", NORVIA, "No such device");
        NodeVerdict busy = at("hiddev3", NORVIA, "Device or resource busy");
        NodeVerdict refused = at("hiddev4", NORVIA, "Permission denied");
        return Stream.of(
                Arguments.of("no node", List.of(), Reason.NO_UPS, "No UPS found: /dev/usb holds no hiddev node.", null),
                Arguments.of("one node of another vendor", List.of(keyboard), Reason.OTHER_VENDOR, "No UPS found: the"
                        + " device at /dev/usb/hiddev0 is not a Norvia UPS (USB vendor 0x046d; Norvia's is 0x0b2c).",
                        "/dev/usb/hiddev0"),
                Arguments.of("two of other vendors", List.of(keyboard, key), Reason.OTHER_VENDOR, "No UPS found: the"
                        + " device at /dev/usb/hiddev0 is not a Norvia UPS (USB vendor 0x046d; Norvia's is 0x0b2c); the"
                        + " device at /dev/usb/hiddev1 is not a Norvia UPS (USB vendor 0x1050; Norvia's is 0x0b2c).",
                        null),
                Arguments.of("another vendor and a gone UPS", List.of(keyboard, gone), Reason.NO_UPS, "No UPS found:"
                        + " the device at /dev/usb/hiddev0 is not a Norvia UPS (USB vendor 0x046d; Norvia's is"
                        + " 0x0b2c); the device at /dev/usb/hiddev2 is gone (opening it answers No such device).", null),
                Arguments.of("another vendor, then a UPS refused", List.of(keyboard, key, refused), Reason.NO_PERMISSION,
                        "A Norvia UPS is at /dev/usb/hiddev4, but this user (alice) cannot open it: Permission denied.",
                        "/dev/usb/hiddev4"),
                Arguments.of("a gone UPS, then two that cannot be used: the first of them", List.of(gone, busy,
                        refused), Reason.OPEN_FAILED, "A Norvia UPS is at /dev/usb/hiddev3, but opening it fails:"
                        + " Device or resource busy.", "/dev/usb/hiddev3"));
    }

    @ParameterizedTest(name = "{0}: {2}")
    @MethodSource("layouts")
    void overEveryNodeNoUpsIsSaidOnlyWhenNoNodeHoldsOne(String layout, List<NodeVerdict> verdicts, Reason reason,
                                                        String headline, String node) {
        NodeVerdict verdict = NodeVerdict.overEveryNode(verdicts);
        assertEquals(reason, verdict.reason());
        assertEquals(headline, verdict.headline());
        assertEquals(node, verdict.node() == null ? null : verdict.node().toString());
    }

    static Stream<String> failedOpens() {
        return Stream.of("Permission denied", "Operation not permitted", "Device or resource busy");
    }
}
