package com.norvia.test.api;

import static com.norvia.test.emulator.UpsEmulator.HIDDEV0;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.norvia.examples.UpsService;
import com.norvia.test.emulator.UpsEmulator;
import com.norvia.test.emulator.UpsEmulator.Node;
import com.norvia.usb.Ups;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Collectors;

import org.junit.jupiter.api.Test;

/**
 * examples/UpsService.java, whose loop the package description of com.norvia.usb quotes, through what a
 * service meets in months: no UPS at its start, a silent one, an answering one, an unplug, another UPS, one
 * that refuses messages, and the stop.
 */
class ServiceLoopTest extends ApiTest {
    private static final int EIO = 5;
    private static final Path SOURCES = Path.of(System.getProperty("norvia.test.sourceDir", "."));

    /** What the service reported, each answer as "answer" and its first three bytes; waited on in order. */
    private static final class Events {
        private final List<String> lines = new ArrayList<>();
        private int next;

        synchronized void add(String line) {
            lines.add(line);
            notifyAll();
        }

        /** Waits for a line after the last one waited for that starts with the text, and moves past it. */
        synchronized void await(String start) throws InterruptedException {
            long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(PATIENCE_MS);
            while (true) {
                for (int i = next; i < lines.size(); ++i)
                    if (lines.get(i).startsWith(start)) {
                        next = i + 1;
                        return;
                    }
                long left = deadline - System.nanoTime();
                if (left <= 0)
                    throw new AssertionError("the service did not report \"" + start + "...\" within " + PATIENCE_MS
                            + " ms; it reported, after the last line waited for: " + lines.subList(next, lines.size()));
                TimeUnit.NANOSECONDS.timedWait(this, left);
            }
        }
    }

    private static String device(String serial) {
        return "Norvia UPS " + serial + " (HID\\Vid_0b2c&Pid_0001\\" + serial + ")";
    }

    /** Unplugs the UPS for good and plugs in the one given: a new emulator, with a new hiddev0. */
    private void plugIn(Node node, boolean answering) {
        emulator.close();
        emulator = new UpsEmulator();
        emulator.addNode(node);
        if (answering)
            emulator.answerWithEcho(HIDDEV0);
    }

    @Test
    void theServiceLoopRidesOutAbsenceSilenceUnplugsAnotherUpsAndRefusalsUntilItIsStopped() throws Exception {
        Events events = new Events();
        UpsService service = new UpsService(Duration.ofMillis(50),
                answer -> events.add(String.format("answer %02x %02x %02x", answer[0], answer[1], answer[2])),
                events::add);
        Thread thread = new Thread(service, "service");
        thread.start();
        try {
            events.await("NO_UPS: ");  // nothing attached when the service starts

            emulator.addNode(new Node());  // a UPS that answers nothing
            events.await("talking to " + device("SN0001"));
            events.await("NO_ANSWER: no answer from " + device("SN0001"));
            emulator.answerWithEcho(HIDDEV0);
            events.await("answer 01 02 0a");

            emulator.unplug(HIDDEV0);
            events.await("UNPLUGGED: " + device("SN0001") + " is unplugged");
            events.await("NO_UPS: the UPS did not come back");  // a round's reconnect that found nothing

            plugIn(new Node().serial("SN0002".getBytes(StandardCharsets.US_ASCII)), true);
            events.await("talking to " + device("SN0002"));
            events.await("answer 01 02 0a");

            plugIn(new Node().serial("SN0003".getBytes(StandardCharsets.US_ASCII)).setReportErrno(EIO), true);
            events.await("talking to " + device("SN0003"));
            events.await("WRITE_FAILED: " + device("SN0003") + " did not take the message");
            events.await("talking to " + device("SN0003"));  // opened anew, and refusing still
            events.await("WRITE_FAILED: ");

            plugIn(new Node().serial("SN0004".getBytes(StandardCharsets.US_ASCII)), true);
            events.await("talking to " + device("SN0004"));
            events.await("answer 01 02 0a");
        } finally {
            thread.interrupt();
            thread.join(PATIENCE_MS);
        }
        assertFalse(thread.isAlive(), "the service did not stop at its interrupt");
        assertEquals(0, Ups.openCount(), "objects the service left open");
        assertEquals(0, emulator.openCount(HIDDEV0), "descriptors the service left open");
    }

    @Test
    void thePackageDescriptionQuotesTheServiceLoopOfTheExample() throws Exception {
        List<String> example = Files.readAllLines(SOURCES.resolve("examples/UpsService.java"));
        int start = example.indexOf("        // The service loop, as the package description of com.norvia.usb quotes it:");
        int end = example.indexOf("        // End of the quoted loop.");
        assertTrue(start >= 0 && end > start, "the example's loop is not marked");
        String loop = example.subList(start + 1, end).stream()
                .map(line -> line.length() > 8 ? line.substring(8) : line.strip())
                .collect(Collectors.joining("\n"));

        String description = Files.readString(SOURCES.resolve("java/api/com/norvia/usb/package-info.java"));
        String quoted = description.lines()
                .map(line -> line.startsWith(" * ") ? line.substring(3) : line.equals(" *") ? "" : line)
                .collect(Collectors.joining("\n"));

        assertTrue(quoted.contains("<pre>{@code\n" + loop + "\n}</pre>"),
                "the package description does not quote the loop of examples/UpsService.java as it is:\n" + loop);
    }
}
