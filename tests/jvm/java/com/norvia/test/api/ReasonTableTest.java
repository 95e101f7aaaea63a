package com.norvia.test.api;

import static com.norvia.test.emulator.UpsEmulator.HIDDEV0;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.norvia.test.emulator.UpsEmulator;
import com.norvia.test.emulator.UpsEmulator.Node;
import com.norvia.test.natives.ProbeRun;
import com.norvia.tools.Probe;
import com.norvia.usb.Ups;
import com.norvia.usb.UpsException;
import com.norvia.usb.UpsException.Reason;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFileAttributes;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * One verdict per case for the API and the probe, at one node or over several: the reason of the failed open
 * and the first line of its message, and the probe's exit status and headline on the same machine, with and
 * without a message. The
 * odd files at the node are made in the emulator's testbed, where this process sees them as
 * /dev/usb/hiddev0. Without the group {@code ups} and a user other than root, "this process lacks the
 * group" is no case here: its reason and headline are those of a refused open, and its advice is
 * DiagnosisAdviceTest's.
 */
class ReasonTableTest extends ApiTest {
    private static final String USER = System.getProperty("user.name");
    /** The group that the files this process makes get: the process's own group. */
    private static final String GROUP = groupOfNewFiles();
    private static final String NODE = "/dev/usb/hiddev0";
    private static final byte[] MESSAGE = {0x01, 0x02, 0x0a};
    private static final String DEVICE = "Norvia UPS SN0001 (HID\\Vid_0b2c&Pid_0001\\SN0001)";

    /** What the test made in the testbed, removed after it (last made first), before the emulator goes. */
    private final List<Path> made = new ArrayList<>();

    /** Makes the machine of one case. */
    private interface Machine {
        void make(ReasonTableTest test) throws Exception;
    }

    @AfterEach
    void removeWhatWasMade() throws IOException {
        Collections.reverse(made);
        for (Path file : made)
            Files.deleteIfExists(file);
    }

    /** The testbed's /dev/usb/hiddev0, after making /dev/usb there when it is missing. */
    private Path oddNode() throws IOException {
        Path node = testbedFolder("/dev/usb").resolve(HIDDEV0);
        made.add(node);
        return node;
    }

    /** Makes a folder of the testbed unless it is there, to be removed after the test if made. */
    private Path testbedFolder(String path) throws IOException {
        Path folder = emulator.testbedFile(path);
        if (!Files.isDirectory(folder)) {
            Files.createDirectory(folder);
            made.add(folder);
        }
        return folder;
    }

    /** Gives the testbed's node a device number: umockdev's stat reads it from the link /dev/.node/usb_hiddev0. */
    private void deviceNumber(String majorMinor) throws IOException {
        Path link = testbedFolder("/dev/.node").resolve("usb_" + HIDDEV0);
        Files.createSymbolicLink(link, Paths.get(majorMinor));
        made.add(link);
    }

    /** Runs a command on the testbed's node, without the preloads. */
    private void runOnOddNode(String... command) throws Exception {
        List<String> line = new ArrayList<>(List.of(command));
        line.add(1, oddNode().toString());
        ProcessBuilder builder = new ProcessBuilder(line).redirectErrorStream(true);
        builder.environment().remove("LD_PRELOAD");
        Process process = builder.start();
        assertTrue(process.waitFor(10, TimeUnit.SECONDS), line + " did not end within 10 s");
        assertEquals(0, process.exitValue(), line + ": " + new String(process.getInputStream().readAllBytes(),
                StandardCharsets.UTF_8));
    }

    private static boolean root() throws IOException {
        return Files.readAllLines(Paths.get("/proc/self/status")).stream().anyMatch(l -> l.matches("Uid:\\s+0\\s.*"));
    }

    private static final String NOT_A_UPS = "No UPS found: " + NODE + " opens, but it is no Norvia UPS: sysfs shows no"
            + " USB device for it (it is a character device %s) and it does not answer as a UPS.";

    // The odd files: umockdev's stat calls every file of the testbed's /dev but a directory a character device
    // (its device number from the testbed's /dev/.node, else 0:0), and a link into /dev one too; a link that
    // leads nowhere falls through to the real /dev. So only the directory shows its own type here; the
    // verdicts on the other types are NodeVerdictTest's. What these rows show is that the API and the probe
    // agree on a file that opens but is no UPS.
    private static String groupOfNewFiles() {
        try {
            Path probe = Files.createTempFile("norvia-group", null);
            try {
                return Files.readAttributes(probe, PosixFileAttributes.class).group().getName();
            } finally {
                Files.delete(probe);
            }
        } catch (IOException failure) {
            throw new UncheckedIOException(failure);
        }
    }

    static Stream<Arguments> cases() {
        return Stream.of(
                Arguments.of("no node", (Machine) test -> { },
                        Reason.NO_UPS, "No UPS found: /dev/usb does not exist.", Probe.EXIT_NO_UPS,
                        "  /dev/usb does not exist: the kernel shows no hiddev device."),
                Arguments.of("a UPS unplugged, its node still listed", (Machine) test -> {
                    test.emulator.addNode(new Node());
                    test.emulator.unplug(HIDDEV0);
                }, Reason.NO_UPS, "No UPS found: the device at " + NODE + " is gone (opening it answers No such file"
                        + " or directory).", Probe.EXIT_NO_UPS,
                        "    opening it for reading and writing: No such file or directory"),
                Arguments.of("permission: the open is refused",
                        (Machine) test -> test.emulator.addNode(new Node().openErrno(13)),
                        Reason.NO_PERMISSION, "A Norvia UPS is at " + NODE + ", but this user (" + USER + ") cannot"
                                + " open it: Permission denied.", Probe.EXIT_CANNOT_USE,
                        "    opening it for reading and writing: Permission denied"),
                Arguments.of("another vendor",
                        (Machine) test -> test.emulator.addNode(new Node().vendor(0x1234)),
                        Reason.OTHER_VENDOR, "No UPS found: the device at " + NODE + " is not a Norvia UPS (USB vendor"
                                + " 0x1234; Norvia's is 0x0b2c).", Probe.EXIT_NO_UPS,
                        "  /dev/usb/hiddev0: USB vendor 0x1234, not a Norvia UPS"),
                Arguments.of("ENXIO: a Norvia node with no device behind it",
                        (Machine) test -> test.emulator.addNode(new Node().openErrno(6)),
                        Reason.NO_UPS, "No UPS found: no device answers behind " + NODE + " (No such device or"
                                + " address): the node stayed after its device went.", Probe.EXIT_NO_UPS,
                        "    No device answers behind this node (No such device or address)"),
                Arguments.of("EIO: the open fails otherwise",
                        (Machine) test -> test.emulator.addNode(new Node().openErrno(5)),
                        Reason.OPEN_FAILED, "A Norvia UPS is at " + NODE + ", but opening it fails: Input/output"
                                + " error.", Probe.EXIT_CANNOT_USE,
                        "    opening it for reading and writing: Input/output error"),
                Arguments.of("a UPS that opens but does not answer the discovery's queries",
                        (Machine) test -> test.emulator.addNode(new Node().devinfoErrno(5)),
                        Reason.OPEN_FAILED, "A Norvia UPS is at " + NODE + " and opens, but the library could not use"
                                + " it.", Probe.EXIT_CANNOT_USE, "    This user may use the UPS: if the library still"),
                // Several nodes: the UPS that cannot be used is named at its node; "no UPS" names every node.
                Arguments.of("another vendor at hiddev0, the UPS at hiddev1 refuses the open", (Machine) test -> {
                    test.emulator.addNode(new Node().vendor(0x046d));
                    test.emulator.addNode(new Node().name("hiddev1").openErrno(13));
                }, Reason.NO_PERMISSION, "A Norvia UPS is at /dev/usb/hiddev1, but this user (" + USER + ") cannot"
                        + " open it: Permission denied.", Probe.EXIT_CANNOT_USE, "  The Norvia UPS is at"
                        + " /dev/usb/hiddev1 (sysfs shows the vendor 0x0b2c there;"),
                Arguments.of("no hiddev0, a UPS at hiddev3 that does not answer the discovery's queries",
                        (Machine) test -> test.emulator.addNode(new Node().name("hiddev3").devinfoErrno(5)),
                        Reason.OPEN_FAILED, "A Norvia UPS is at /dev/usb/hiddev3 and opens, but the library could not"
                                + " use it.", Probe.EXIT_CANNOT_USE, "    This user may use the UPS: if the library still"),
                Arguments.of("two other vendors' devices", (Machine) test -> {
                    test.emulator.addNode(new Node().vendor(0x046d));
                    test.emulator.addNode(new Node().name("hiddev1").vendor(0x1050));
                }, Reason.OTHER_VENDOR, "No UPS found: the device at " + NODE + " is not a Norvia UPS (USB vendor"
                        + " 0x046d; Norvia's is 0x0b2c); the device at /dev/usb/hiddev1 is not a Norvia UPS (USB vendor"
                        + " 0x1050; Norvia's is 0x0b2c).", Probe.EXIT_NO_UPS,
                        "  No node shows a Norvia UPS (USB vendor 0x0b2c) in sysfs."),
                Arguments.of("another vendor at hiddev0, the UPS at hiddev1 unplugged, its node still listed",
                        (Machine) test -> {
                            test.emulator.addNode(new Node().vendor(0x046d));
                            test.emulator.addNode(new Node().name("hiddev1"));
                            test.emulator.unplug("hiddev1");
                        }, Reason.NO_UPS, "No UPS found: the device at " + NODE + " is not a Norvia UPS (USB vendor"
                                + " 0x046d; Norvia's is 0x0b2c); the device at /dev/usb/hiddev1 is gone (opening it"
                                + " answers No such file or directory).", Probe.EXIT_NO_UPS,
                        "  /dev/usb/hiddev1: USB vendor 0x0b2c, a Norvia UPS"),
                Arguments.of("a directory", (Machine) test -> Files.createDirectory(test.oddNode()),
                        Reason.NO_UPS, "No UPS found: " + NODE + " is a directory, not a device node.",
                        Probe.EXIT_NO_UPS, "    owner " + USER + ", group " + GROUP + ", mode drwxr-xr-x (directory, not a device"
                                + " node); "),
                Arguments.of("a regular file (a character device 0:0 to umockdev's stat)",
                        (Machine) test -> Files.writeString(test.oddNode(), "not a device\n"),
                        Reason.NO_UPS, String.format(NOT_A_UPS, "0:0"), Probe.EXIT_NO_UPS,
                        "    It opens, but sysfs shows no USB device for it"),
                Arguments.of("a FIFO (a character device 0:0 to umockdev's stat)",
                        (Machine) test -> test.runOnOddNode("mkfifo"),
                        Reason.NO_UPS, String.format(NOT_A_UPS, "0:0"), Probe.EXIT_NO_UPS,
                        "    It opens, but sysfs shows no USB device for it"),
                Arguments.of("a link to /dev/null", (Machine) test -> {
                    Files.createSymbolicLink(test.oddNode(), Paths.get("/dev/null"));
                    test.deviceNumber("1:3");
                }, Reason.NO_UPS, String.format(NOT_A_UPS, "1:3"), Probe.EXIT_NO_UPS,
                        "    owner root, group root, mode crw-rw-rw- (character device 1:3); "),
                Arguments.of("mknod c 1 3 (as root only)", (Machine) test -> {
                    assumeTrue(root(), "only root may make a character device");
                    test.runOnOddNode("mknod", "c", "1", "3");
                    test.deviceNumber("1:3");
                }, Reason.NO_UPS, String.format(NOT_A_UPS, "1:3"), Probe.EXIT_NO_UPS, "    It opens, but sysfs shows no"
                        + " USB device for it (it is a character device 1:3; the kernel's hiddev nodes are character"
                        + " devices 180:N)"));
    }

    @ParameterizedTest(name = "{0}: {2}, probe {4}")
    @MethodSource("cases")
    void theApiAndTheProbeGiveOneVerdict(String situation, Machine machine, Reason reason, String headline,
                                         int probeStatus, String diagnosisLineStart) throws Exception {
        machine.make(this);

        UpsException failure = failure("openFirst", Ups::openFirst);

        List<String> lines = failure.getMessage().lines().toList();
        assertEquals(reason, failure.reason(), failure.getMessage());
        assertEquals(headline, lines.get(0));
        assertEquals("What this machine shows:", lines.get(1));
        assertTrue(lines.stream().anyMatch(line -> line.startsWith(diagnosisLineStart)), failure.getMessage());
        assertEquals(0, Ups.openCount(), "objects of the API counted open");
        assertTrue(log.lines().stream().anyMatch(line -> line.startsWith("FINE no UPS opened (" + reason + ")")),
                log.lines().toString());
        for (String[] args : new String[][] {{}, {"01"}}) {
            ProbeRun probe = ProbeRun.of(args);
            assertEquals(probeStatus, probe.status, probe.out);
            assertEquals(headline + (args.length > 0 ? " Nothing sent." : ""), probe.headline());
            assertTrue(probe.out.contains("\n" + diagnosisLineStart), probe.out);
        }
    }

    static Stream<Arguments> unplugs() {
        return Stream.of(
                Arguments.of("unplugged", (Machine) test -> {
                    test.emulator.unplug(HIDDEV0);
                    test.emulator.removeNode(HIDDEV0);
                }, DEVICE + " is unplugged: " + NODE + " is gone; reconnect() opens it once it is back.",
                        Probe.EXIT_NO_UPS, "No UPS found: /dev/usb does not exist."),
                Arguments.of("replugged", (Machine) test -> {
                    test.emulator.close();
                    test.emulator = new UpsEmulator();
                    test.emulator.addEchoingUps();
                }, DEVICE + " is unplugged: " + NODE + " is a new node (the UPS was unplugged and plugged in again);"
                        + " reconnect() opens it once it is back.", Probe.EXIT_DONE, "1 UPS found:"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("unplugs")
    void anUnplugIsSaidAsWhatItLeftAtTheNode(String situation, Machine unplug, String firstLine, int probeStatus,
                                             String probeHeadline) throws Exception {
        emulator.addEchoingUps();
        Ups ups = open();
        assertEquals(UpsEmulator.echoRow(MESSAGE)[1], within("exchange", () -> ups.exchange(MESSAGE))[0]);
        unplug.make(this);

        UpsException failure = failure("exchange", () -> ups.exchange(MESSAGE));

        assertEquals(Reason.UNPLUGGED, failure.reason(), failure.getMessage());
        assertEquals(firstLine, failure.getMessage().lines().findFirst().orElse(""));
        ProbeRun probe = ProbeRun.of();
        assertEquals(probeStatus, probe.status, probe.out);
        assertEquals(probeHeadline, probe.headline());
    }
}
