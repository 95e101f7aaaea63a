package com.norvia.test.natives;

import static com.norvia.test.emulator.UpsEmulator.HIDDEV0;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.norvia.test.emulator.UpsEmulator;
import com.norvia.test.emulator.UpsEmulator.Node;
import com.norvia.tools.Probe;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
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
        ProbeRun run = ProbeRun.of(args);
        out = run.out;
        err = run.err;
        return run.status;
    }

    private void assertPrinted(String text, String output) {
        assertTrue(output.contains(text), "expected \"" + text + "\" in:\n" + output);
    }

    @Test
    void withoutUpsItSaysSoAndExits3() {
        emulator.addNode(new Node().vendor(0x1234));
        assertEquals(Probe.EXIT_NO_UPS, probe("01", "02"));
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
        assertEquals(Probe.EXIT_NO_ROW, probe("7f"));
        assertPrinted("No row came within 400 ms.", out);
        assertEquals(0, emulator.openCount(HIDDEV0), "hiddev0 closed again");
    }

    // The diagnosis printed when no UPS is found or it cannot be used: what the machine shows, and the status
    // that a health check goes by.

    private static final String UDEV_RULE_LINE = "\n  udev rule: ";

    @Test
    void withoutDevUsbTheDiagnosisSaysTheKernelShowsNoHiddevDevice() {
        assertEquals(Probe.EXIT_NO_UPS, probe("01"));
        assertPrinted("No UPS found", out);
        assertPrinted("What this machine shows:\n  /dev/usb does not exist: the kernel shows no hiddev device.", out);
        assertPrinted(UDEV_RULE_LINE, out);
    }

    @Test
    void aNodeOfAnotherVendorIsNamedWithItsVendorAndAccess() {
        emulator.addNode(new Node().vendor(0x046d));
        assertEquals(Probe.EXIT_NO_UPS, probe());
        assertPrinted("  /dev/usb/hiddev0: USB vendor 0x046d, not a Norvia UPS\n", out);
        assertTrue(out.matches("(?s).*\n    owner \\S+, group (\\S+), mode c[rwx-]{9} \\(character device"
                + " [0-9]+:[0-9]+\\); this (user \\(\\S+\\) is root,"
                + " whom the mode does not restrict|process \\(user \\S+\\) is (in|not in) group \\1)\n.*"), out);
        assertPrinted("    opening it for reading and writing: opens\n", out);
        assertPrinted(UDEV_RULE_LINE, out);
    }

    // A Norvia node that does not open: the status and headline with and without a message (the headlines of
    // every case are ReasonTableTest's), and the advice for the system's answer. The emulated node is a
    // pseudo-terminal of this user (or root), so its mode lets this process in: the advice for EACCES is the
    // one for a refusal that the mode does not explain (the other access cases are DiagnosisAdviceTest's).
    static Stream<Arguments> nodesThatDoNotOpen() {
        return Stream.of(
                Arguments.of(13, Probe.EXIT_CANNOT_USE, "A Norvia UPS is at /dev/usb/hiddev0, but this user ("
                        + System.getProperty("user.name") + ") cannot open it: Permission denied.",
                        "Permission denied", "    This user may not use the UPS, although the node's mode lets this"
                        + " process in ("),
                Arguments.of(6, Probe.EXIT_NO_UPS, "No UPS found: no device answers behind /dev/usb/hiddev0 (No such"
                        + " device or address): the node stayed after its device went.", "No such device or address",
                        "    No device answers behind this node (No such device or address): the UPS went away or was"
                        + " reset while its node stayed. Unplug the UPS"));
    }

    @ParameterizedTest
    @MethodSource("nodesThatDoNotOpen")
    void aNorviaNodeThatDoesNotOpenSaysTheSystemsAnswerAndWhatToDo(int openErrno, int status, String headline,
                                                                   String answer, String advice) {
        emulator.addNode(new Node().openErrno(openErrno));
        for (String[] args : new String[][] {{}, {"01"}}) {
            assertEquals(status, probe(args));
            assertPrinted(headline + (args.length > 0 ? " Nothing sent." : "") + "\n", out);
            assertPrinted("  /dev/usb/hiddev0: USB vendor 0x0b2c, a Norvia UPS\n", out);
            assertPrinted("    opening it for reading and writing: " + answer + "\n" + advice, out);
        }
        assertEquals(0, emulator.outputReports(HIDDEV0).size(), "reports sent");
    }

    // Node layouts: where the UPSes are and which can be used, the command line, and what a user sees: the
    // exit status, the lines of standard output and of standard error (each a whole line, in this order) and
    // the node that received the message. Another vendor's node is never opened, by the discovery or by the
    // probe's own look (the diagnosis, printed only when a UPS cannot be used, opens every node).

    /** One layout of emulated nodes. */
    private interface Layout {
        void make(UpsEmulator emulator);
    }

    private static final String USER = System.getProperty("user.name");

    private static Node ups(String name, String serial) {
        return new Node().name(name).serial(serial.getBytes(StandardCharsets.US_ASCII));
    }

    /** A UPS at each name, with its serial ("SN0001" for hiddev0, "SN0002" for hiddev1, ...), answering the echo. */
    private static Layout upsesAt(String... names) {
        return emulator -> {
            for (String name : names) {
                emulator.addNode(ups(name, String.format("SN%04d", Integer.parseInt(name.substring(6)) + 1)));
                emulator.answerWithEcho(name);
            }
        };
    }

    private static Layout otherVendorThen(Layout rest) {
        return emulator -> {
            emulator.addNode(new Node().vendor(0x046d));  // a receiver came first: hiddev0
            rest.make(emulator);
        };
    }

    private static String listed(int index, String name, String serial) {
        return "  [" + index + "] node:      /dev/usb/" + name + "\n      path text: HID\\Vid_0b2c&Pid_0001\\" + serial
                + "\\n\n      serial:    " + serial;
    }

    private static String refused(String name) {
        return "A Norvia UPS is at /dev/usb/" + name + ", but this user (" + USER + ") cannot open it: Permission"
                + " denied.";
    }

    private static final String SENT = "Sent 2 bytes: 01 02\nAnswer row (64 bytes):\n  00: 89 01 02 02 03 04 05 06 07 08"
            + " 09 0a 0b 0c 0d 0e";

    static Stream<Arguments> layouts() {
        String[] none = {};
        String[] message = {"01", "02"};
        return Stream.of(
                Arguments.of("the UPS at hiddev0 alone", upsesAt("hiddev0"), message, Probe.EXIT_DONE,
                        List.of("1 UPS found:", listed(0, "hiddev0", "SN0001"), "Opened the UPS at /dev/usb/hiddev0:"
                                + " vendor 0x0b2c, product 0x0001", SENT), List.of(), "hiddev0"),
                Arguments.of("another vendor at hiddev0, the UPS at hiddev1", otherVendorThen(upsesAt("hiddev1")),
                        message, Probe.EXIT_DONE, List.of("1 UPS found:", listed(0, "hiddev1", "SN0002"),
                                "Opened the UPS at /dev/usb/hiddev1: vendor 0x0b2c, product 0x0001", SENT), List.of(),
                        "hiddev1"),
                Arguments.of("no hiddev0, the UPS at hiddev3", upsesAt("hiddev3"), none, Probe.EXIT_DONE,
                        List.of("1 UPS found:", listed(0, "hiddev3", "SN0004")), List.of(), null),
                Arguments.of("hiddev10 made before hiddev2: listed in number order", upsesAt("hiddev10", "hiddev2"),
                        none, Probe.EXIT_DONE, List.of("2 UPS found:", listed(0, "hiddev2", "SN0003"),
                                listed(1, "hiddev10", "SN0011")), List.of(), null),
                Arguments.of("six UPSes: the host classes' five listed, the sixth named", upsesAt("hiddev0",
                        "hiddev1", "hiddev2", "hiddev3", "hiddev4", "hiddev5"), none, Probe.EXIT_DONE,
                        List.of("5 UPS found:", listed(4, "hiddev4", "SN0005"), "  (the discovery reports at most 5"
                                + " UPSes: more usable ones are at /dev/usb/hiddev5)"), List.of(), null),
                Arguments.of("two UPSes: the message goes to the first", upsesAt("hiddev0", "hiddev1"), message,
                        Probe.EXIT_DONE, List.of("2 UPS found:", listed(0, "hiddev0", "SN0001"),
                                listed(1, "hiddev1", "SN0002"), "Opened the UPS at /dev/usb/hiddev0: vendor 0x0b2c,"
                                + " product 0x0001", SENT), List.of(), "hiddev0"),
                Arguments.of("--serial picks the second", upsesAt("hiddev0", "hiddev1"),
                        new String[] {"--serial", "SN0002", "01", "02"}, Probe.EXIT_DONE,
                        List.of("2 UPS found:", "Opened the UPS at /dev/usb/hiddev1: vendor 0x0b2c, product 0x0001",
                                SENT), List.of(), "hiddev1"),
                Arguments.of("a serial that two UPSes share: the first of them", (Layout) emulator -> {
                    emulator.addNode(ups("hiddev0", "TWIN")).answerWithEcho("hiddev0");
                    emulator.addNode(ups("hiddev1", "TWIN")).answerWithEcho("hiddev1");
                }, new String[] {"--serial=TWIN", "01", "02"}, Probe.EXIT_DONE,
                        List.of("2 UPS found:", "Opened the UPS at /dev/usb/hiddev0: vendor 0x0b2c, product 0x0001",
                                SENT), List.of("probe: 2 UPSes have the serial TWIN (/dev/usb/hiddev0, /dev/usb/hiddev1):"
                                + " using the first, at /dev/usb/hiddev0."), "hiddev0"),
                Arguments.of("a serial that no UPS has", upsesAt("hiddev0", "hiddev1"),
                        new String[] {"--serial", "SN0009", "01"}, Probe.EXIT_NO_UPS,
                        List.of("2 UPS found:", "No UPS found with the serial SN0009: the UPSes found are SN0001 at"
                                + " /dev/usb/hiddev0, SN0002 at /dev/usb/hiddev1. Nothing sent."), List.of(), null),
                Arguments.of("the first of two refuses the open: status 6, the second is listed",
                        (Layout) emulator -> {
                            emulator.addNode(ups("hiddev0", "SN0001").openErrno(13));
                            upsesAt("hiddev1").make(emulator);
                        }, none, Probe.EXIT_ONE_UNUSABLE, List.of("1 UPS found:", listed(0, "hiddev1", "SN0002"),
                                refused("hiddev0"), "What this machine shows:",
                                "  /dev/usb/hiddev0: USB vendor 0x0b2c, a Norvia UPS",
                                "    opening it for reading and writing: Permission denied",
                                "  /dev/usb/hiddev1: USB vendor 0x0b2c, a Norvia UPS",
                                "  2 Norvia UPSes are at /dev/usb/hiddev0, /dev/usb/hiddev1 (sysfs shows the vendor"
                                + " 0x0b2c there; the library probes every hiddev node, in number order, and"
                                + " openFirst() and the probe take the first one found)."), List.of(), null),
                Arguments.of("the first of two refuses the open: a message goes to the one found", (Layout) emulator -> {
                    emulator.addNode(ups("hiddev0", "SN0001").openErrno(13));
                    upsesAt("hiddev1").make(emulator);
                }, message, Probe.EXIT_DONE, List.of("1 UPS found:", listed(0, "hiddev1", "SN0002"),
                        refused("hiddev0"), "What this machine shows:", "Opened the UPS at /dev/usb/hiddev1: vendor"
                                + " 0x0b2c, product 0x0001", SENT), List.of(), "hiddev1"),
                Arguments.of("the second of two refuses the open", (Layout) emulator -> {
                    upsesAt("hiddev0").make(emulator);
                    emulator.addNode(ups("hiddev1", "SN0002").openErrno(13));
                }, none, Probe.EXIT_ONE_UNUSABLE, List.of("1 UPS found:", listed(0, "hiddev0", "SN0001"),
                        refused("hiddev1"), "What this machine shows:"), List.of(), null),
                Arguments.of("the only UPS, at hiddev1, refuses the open", otherVendorThen(emulator ->
                        emulator.addNode(ups("hiddev1", "SN0002").openErrno(13))), message, Probe.EXIT_CANNOT_USE,
                        List.of(refused("hiddev1") + " Nothing sent.", "What this machine shows:",
                                "  /dev/usb/hiddev0: USB vendor 0x046d, not a Norvia UPS",
                                "  /dev/usb/hiddev1: USB vendor 0x0b2c, a Norvia UPS",
                                "    opening it for reading and writing: Permission denied",
                                "  The Norvia UPS is at /dev/usb/hiddev1 (sysfs shows the vendor 0x0b2c there; the"
                                + " library probes every hiddev node, in number order)."), List.of(), null),
                Arguments.of("two other vendors' devices and no UPS", (Layout) emulator -> {
                    emulator.addNode(new Node().vendor(0x046d));
                    emulator.addNode(new Node().name("hiddev1").vendor(0x1050));
                }, none, Probe.EXIT_NO_UPS, List.of("No UPS found: the device at /dev/usb/hiddev0 is not a Norvia UPS"
                        + " (USB vendor 0x046d; Norvia's is 0x0b2c); the device at /dev/usb/hiddev1 is not a Norvia UPS"
                        + " (USB vendor 0x1050; Norvia's is 0x0b2c).", "What this machine shows:",
                        "  No node shows a Norvia UPS (USB vendor 0x0b2c) in sysfs."), List.of(), null));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("layouts")
    void whatTheProbeShowsOfEachLayout(String layoutName, Layout layout, String[] args, int status,
                                       List<String> outLines, List<String> errLines, String receiver) {
        layout.make(emulator);

        assertEquals(status, probe(args), out + err);

        assertLinesInOrder(outLines, out);
        assertLinesInOrder(errLines, err);
        for (String name : List.of("hiddev0", "hiddev1", "hiddev2", "hiddev3", "hiddev4", "hiddev5", "hiddev10"))
            if (!name.equals(receiver) && Files.exists(Paths.get("/dev/usb", name)))
                assertEquals(0, emulator.outputReports(name).size(), "reports sent to " + name);
        if (receiver != null)
            assertArrayEquals(new int[] {0x01, 0x02}, emulator.outputReports(receiver).get(0).values);
        if (layoutName.contains("another vendor"))
            assertEquals(0, emulator.totalOpens(HIDDEV0), "opens of another vendor's hiddev0");
    }

    /** Each text is one or more whole lines of the output, each after the one before. */
    private static void assertLinesInOrder(List<String> texts, String output) {
        int from = 0;
        String lines = "\n" + output;
        for (String text : texts) {
            int at = lines.indexOf("\n" + text + "\n", from);
            assertTrue(at >= 0, "expected the line(s) \"" + text + "\" after offset " + from + " in:\n" + output);
            from = at + text.length() + 1;
        }
    }

    @Test
    void aUpsThatOpensButDoesNotAnswerIsToldToBeReplugged() {
        emulator.addNode(new Node().devinfoErrno(5));  // EIO: the device information query fails
        assertEquals(Probe.EXIT_CANNOT_USE, probe());
        assertPrinted("A Norvia UPS is at /dev/usb/hiddev0 and opens, but the library could not use it.\n", out);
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

    // Beside another process that has the node open. Under the emulator (umockdev) /dev/usb/hiddev0 is a
    // symbolic link to a pseudo-terminal, and a process that opens the node holds that terminal: the child
    // here opens the terminal by its name, without the emulator's preloads. The test checks that premise
    // (the child's descriptor and the node's target have one device number), so what it exercises is the
    // probe's look through /proc/[pid]/fd and its comparison of device numbers (st_rdev) with the node's
    // followed through its link; a real hiddev node (major 180) is the kernel rig's to show.
    @Test
    void withAMessageItRefusesBesideAnotherProcessHoldingTheNodeUnlessForced() throws Exception {
        emulator.addEchoingUps();
        Path node = Paths.get("/dev/usb", HIDDEV0);
        Path terminal = node.resolveSibling(Files.readSymbolicLink(node));
        ProcessBuilder builder = new ProcessBuilder("sh", "-c", "exec 3<>\"$0\" && echo held && exec sleep 60",
                terminal.toString()).redirectErrorStream(true);
        builder.environment().remove("LD_PRELOAD");
        Process holder = builder.start();
        try {
            BufferedReader lines = new BufferedReader(new InputStreamReader(holder.getInputStream(),
                    StandardCharsets.UTF_8));
            assertEquals("held", CompletableFuture.supplyAsync(() -> readLine(lines)).get(10, TimeUnit.SECONDS),
                    "the child did not open " + terminal);
            Path descriptor = Paths.get("/proc", String.valueOf(holder.pid()), "fd", "3");
            assertEquals(Files.getAttribute(terminal, "unix:rdev"), Files.getAttribute(descriptor, "unix:rdev"),
                    "the child's descriptor 3 and the node's terminal");

            assertEquals(0, probe(), "listing beside the child");

            assertEquals(Probe.EXIT_BESIDE_ANOTHER, probe("01", "02"));
            assertPrinted("probe: refused to send: another process has /dev/usb/hiddev0 open.", err);
            assertPrinted("\n  pid " + holder.pid() + ": sleep 60\n", err);
            assertPrinted("or send anyway with --force.", err);
            assertEquals(0, emulator.outputReports(HIDDEV0).size(), "reports sent when refused");

            assertEquals(0, probe("--force", "01", "02"));
            assertPrinted("probe: --force: sending although another process has /dev/usb/hiddev0 open", err);
            assertPrinted("\n  pid " + holder.pid() + ": sleep 60\n", err);
            assertPrinted("  00: 89 01 02 02 03 04", out);
            assertEquals(1, emulator.outputReports(HIDDEV0).size(), "reports sent with --force");
        } finally {
            holder.destroyForcibly();
            assertTrue(holder.waitFor(10, TimeUnit.SECONDS), "the child did not end within 10 s");
        }
    }

    // Every devpts instance (a container's, a build root's) numbers its terminals from 0: a process there can
    // hold a terminal with the device number of the emulated node's, which is no holder of the node. The child
    // mounts an instance of its own (as root only) and opens the terminal of that number there.
    private static final String OPEN_TERMINAL_NUMBERED = String.join("\n",
            "my $n = shift; my @masters;",
            "while (1) {",
            "    open(my $m, '+<', '/dev/pts/ptmx') or die \"ptmx: $!\";",
            "    my $number = pack('L', 0); ioctl($m, 0x80045430, $number) or die \"TIOCGPTN: $!\";",
            "    push @masters, $m; $number = unpack('L', $number);",
            "    die \"past $n\" if $number > $n; next if $number < $n;",
            "    my $unlock = pack('L', 0); ioctl($m, 0x40045431, $unlock) or die \"TIOCSPTLCK: $!\";",
            "    open(my $terminal, '+<', \"/dev/pts/$n\") or die \"/dev/pts/$n: $!\";",
            "    $| = 1; print \"held\\n\"; sleep 60; exit 0;",
            "}");

    @Test
    void aTerminalOfTheNodesNumberInAnotherDevptsInstanceHoldsNoNode() throws Exception {
        assumeTrue(Files.readAllLines(Paths.get("/proc/self/status")).stream()
                .anyMatch(line -> line.matches("Uid:\\s+0\\s.*")), "mounting a devpts instance needs root");
        emulator.addEchoingUps();
        Path node = Paths.get("/dev/usb", HIDDEV0);
        Path terminal = node.resolveSibling(Files.readSymbolicLink(node));
        ProcessBuilder builder = new ProcessBuilder("unshare", "--mount", "--fork", "sh", "-c",
                "mount -t devpts -o newinstance,ptmxmode=0666 devpts /dev/pts && exec perl -e \"$0\" \"$1\"",
                OPEN_TERMINAL_NUMBERED, terminal.getFileName().toString()).redirectErrorStream(true);
        builder.environment().remove("LD_PRELOAD");
        Process holder = builder.start();
        try {
            BufferedReader lines = new BufferedReader(new InputStreamReader(holder.getInputStream(),
                    StandardCharsets.UTF_8));
            String first = CompletableFuture.supplyAsync(() -> readLine(lines)).get(10, TimeUnit.SECONDS);
            assumeTrue("held".equals(first), "no devpts instance of its own here: " + first);
            Object device = Files.getAttribute(terminal, "unix:rdev");
            Object fileSystem = Files.getAttribute(terminal, "unix:dev");
            assertTrue(holder.descendants().anyMatch(child -> holdsOtherInstancesTerminal(child.pid(), device,
                    fileSystem)), "no child holds a terminal " + device + " of another devpts instance");

            assertEquals(0, probe("01", "02"), err);
            assertFalse(err.contains("another process has"), err);
            assertEquals(1, emulator.outputReports(HIDDEV0).size(), "reports sent");
        } finally {
            holder.destroyForcibly();
            holder.descendants().forEach(ProcessHandle::destroyForcibly);
            assertTrue(holder.waitFor(10, TimeUnit.SECONDS), "the child did not end within 10 s");
        }
    }

    private static boolean holdsOtherInstancesTerminal(long pid, Object device, Object fileSystem) {
        File[] descriptors = new File("/proc/" + pid + "/fd").listFiles();
        for (File descriptor : descriptors == null ? new File[0] : descriptors) {
            try {
                if (device.equals(Files.getAttribute(descriptor.toPath(), "unix:rdev"))
                        && !fileSystem.equals(Files.getAttribute(descriptor.toPath(), "unix:dev")))
                    return true;
            } catch (IOException closed) {
                // gone meanwhile
            }
        }
        return false;
    }

    private static String readLine(BufferedReader lines) {
        try {
            return lines.readLine();
        } catch (IOException error) {
            throw new UncheckedIOException(error);
        }
    }

    static Stream<Arguments> commandLines() {
        return Stream.of(
                Arguments.of(new String[] {"--help"}, 0, "Usage:"),
                Arguments.of(new String[] {"--help", "--force"}, 0, "Exit status:\n  0  a UPS found (and, with a"
                        + " message, the exchange done)\n  1  the message was not written, or no row came within 400"
                        + " ms\n  2  usage error, or the library cannot be loaded\n  3  no UPS attached (nothing usable"
                        + " at any /dev/usb/hiddevN), or none with the serial named\n  4  a UPS is there that this user"
                        + " cannot use (no permission, the open fails): the one chosen,\n     or every one found\n"
                        + "  5  message refused: another process has the UPS's node open (stop it, or use --force)\n"
                        + "  6  without a message: the UPS checked can be used, but another UPS there cannot\n"),
                Arguments.of(new String[] {"01", "--serial"}, 2, "probe: --serial needs a serial\n"),
                Arguments.of(new String[] {"--serial", "A", "--serial=B"}, 2, "probe: --serial given twice\n"),
                Arguments.of(new String[] {"0x1g", "--force"}, 2, "not a hex byte: 0x1g"),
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
