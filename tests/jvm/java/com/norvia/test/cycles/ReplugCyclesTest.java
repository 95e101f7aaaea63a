package com.norvia.test.cycles;

import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.norvia.test.api.ApiLog;
import com.norvia.usb.Ups;
import com.norvia.usb.testing.EmulatedUps;

import java.io.IOException;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

import org.junit.jupiter.api.Test;

/**
 * norvia-emulate's own resources over many unplug/replug cycles through its control socket, as a test suite
 * that unplugs and replugs its UPS all day makes them: its descriptors (the pseudo-terminals behind the
 * devices among them) come back to where they began, and its resident memory stays flat. A descriptor that
 * the client holds on an old device keeps that device's terminal until the client closes it. Runs under
 * norvia-emulate --quiet (jvm_emulate_cycles), the emulator being this JVM's ancestor.
 */
class ReplugCyclesTest {
    private static final int WARM_UP_CYCLES = 50;
    private static final int CYCLES = 1000;
    private static final long RESIDENT_MARGIN_KB = 2048;
    private static final Duration DEADLINE = Duration.ofSeconds(5);

    private final EmulatedUps emulated = EmulatedUps.fromEnvironment();
    /** Keeps the API's log lines (an unplug warns) out of the output. */
    private final ApiLog log = ApiLog.get();

    /**
     * What norvia-emulate holds: its descriptors, those on pseudo-terminals, its resident memory; and what
     * its descriptors are, to say which ones were left.
     */
    private record Resources(int descriptors, int masters, int slaves, long residentKb, List<String> targets) {
        static Resources of(long pid) throws IOException {
            int descriptors = 0, masters = 0, slaves = 0;
            List<String> targets = new ArrayList<>();
            try (DirectoryStream<Path> fds = Files.newDirectoryStream(Path.of("/proc/" + pid + "/fd"))) {
                for (Path fd : fds) {
                    ++descriptors;
                    String target;
                    try {
                        target = Files.readSymbolicLink(fd).toString();
                    } catch (IOException closedMeanwhile) {
                        continue;
                    }
                    targets.add(target.replaceAll("[0-9]+", "N"));
                    if (target.equals("/dev/ptmx"))
                        ++masters;
                    else if (target.startsWith("/dev/pts/"))
                        ++slaves;
                }
            }
            long resident = -1;
            for (String line : Files.readAllLines(Path.of("/proc/" + pid + "/status")))
                if (line.startsWith("VmRSS:"))
                    resident = Long.parseLong(line.replaceAll("[^0-9]", ""));
            Collections.sort(targets);
            return new Resources(descriptors, masters, slaves, resident, targets);
        }

        @Override
        public String toString() {
            return descriptors + " descriptors (" + masters + " on /dev/ptmx, " + slaves + " on /dev/pts), "
                    + residentKb + " kB resident";
        }

        /** The kinds of descriptor that this holds beyond `other` (the first ten). */
        List<String> beyond(Resources other) {
            List<String> more = new ArrayList<>(targets);
            for (String target : other.targets)
                more.remove(target);
            return more.size() > 10 ? more.subList(0, 10) : more;
        }

        /** No more descriptors, terminal masters or terminal sides than other has. */
        boolean noMoreDescriptorsThan(Resources other) {
            return descriptors <= other.descriptors && masters <= other.masters && slaves <= other.slaves;
        }
    }

    /** The emulator's resources once it holds no more descriptors than before, or as they are at the deadline. */
    private static Resources settled(long pid, Resources before) throws IOException, InterruptedException {
        long deadline = System.nanoTime() + DEADLINE.toNanos();
        Resources now = Resources.of(pid);
        while (!now.noMoreDescriptorsThan(before) && System.nanoTime() < deadline) {
            Thread.sleep(10);
            now = Resources.of(pid);
        }
        return now;
    }

    private static long emulatorPid() {
        for (ProcessHandle process = ProcessHandle.current(); process != null;
                process = process.parent().orElse(null)) {
            if (process.info().command().orElse("").endsWith("/norvia-emulate"))
                return process.pid();
        }
        throw new IllegalStateException("no norvia-emulate among this JVM's ancestors");
    }

    private static String ptyCount() throws IOException {
        return Files.readString(Path.of("/proc/sys/kernel/pty/nr")).trim();
    }

    private void cycles(int count) throws Exception {
        for (int i = 0; i < count; ++i) {
            emulated.unplug();
            emulated.replug();
        }
    }

    @Test
    void aThousandCyclesLeaveTheEmulatorsDescriptorsAsTheyWereAndItsMemoryFlat() throws Exception {
        long pid = emulatorPid();
        // This JVM's first call of the control socket opens /dev/random and /dev/urandom, whose opens
        // umockdev's preload hands to its default handler: a connection each, held by norvia-emulate from then.
        emulated.reportsSpoken();
        Resources start = Resources.of(pid);
        String ptysAtStart = ptyCount();
        // A client on the first device, which it holds through every cycle without reconnecting.
        Ups ups = assertTimeoutPreemptively(DEADLINE, Ups::openFirst);
        assertTimeoutPreemptively(DEADLINE, () -> ups.exchange(new byte[] {0x01}));
        cycles(WARM_UP_CYCLES);
        Resources warm = Resources.of(pid);
        cycles(CYCLES);
        // A control connection of the last command may still be open for a moment.
        Resources held = settled(pid, warm);
        String ptysAfterCycles = ptyCount();
        assertTimeoutPreemptively(DEADLINE, ups::close);

        // The emulator learns of the close from umockdev a moment later.
        Resources end = settled(pid, start);
        System.out.println("norvia-emulate over " + (WARM_UP_CYCLES + CYCLES) + " unplug/replug cycles: at the start "
                + start + ", after " + WARM_UP_CYCLES + " " + warm + ", after " + CYCLES + " more " + held
                + ", the client closed " + end + "; the machine's pseudo-terminals: " + ptysAtStart + " at the start, "
                + ptysAfterCycles + " after the cycles");
        assertTrue(held.noMoreDescriptorsThan(warm), "the cycles added descriptors: " + warm + " -> " + held + ": "
                + held.beyond(warm));
        assertTrue(end.noMoreDescriptorsThan(start), "descriptors left after the client closed: " + start + " -> " + end
                + ": " + end.beyond(start));
        assertTrue(held.residentKb() - warm.residentKb() <= RESIDENT_MARGIN_KB,
                "resident memory grew from " + warm.residentKb() + " kB to " + held.residentKb() + " kB");
    }
}
