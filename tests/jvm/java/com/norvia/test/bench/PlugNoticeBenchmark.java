package com.norvia.test.bench;

import com.norvia.test.api.WaitingCall;
import com.norvia.test.emulator.UpsEmulator;
import com.norvia.test.emulator.UpsEmulator.Node;
import com.norvia.usb.Ups;
import com.norvia.usb.UpsDevice;
import com.norvia.usb.UpsException;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.TreeMap;
import java.util.concurrent.Callable;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

/**
 * The plug notices' figures on the emulated UPS: how long after its node is usable a waiting program learns of
 * a UPS ({@code Ups.awaitPlugged}) and a reconnect has reopened it, over many replugs (median and worst), and
 * how often the process's threads wake while nothing happens, beside a loop that looks every 200 ms (the poll
 * that reconnect used to run). A node is usable once the emulator's call that plugs it in has returned.
 *
 * <p>usage: PlugNoticeBenchmark [--check]: with --check, 10 replugs and 1 s of quiet, and only what is right
 * is checked (every wait ends with the UPS plugged in, every reconnect's exchange is answered); the exit
 * status is 1 when something is not.
 */
public final class PlugNoticeBenchmark {
    private static final String SERIAL = "SN-BENCH";
    private static final Duration PATIENCE = Duration.ofSeconds(10);
    private static final byte[] MESSAGE = {0x01, 0x02, 0x0a};

    private static UpsEmulator emulator;
    private static int failures;

    public static void main(String[] args) throws Exception {
        java.util.logging.LogManager.getLogManager().reset();  // the API's log lines are not the figures
        boolean check = Arrays.asList(args).contains("--check");
        int replugs = check ? 10 : 100;
        long quietMillis = check ? 1000 : 10_000;
        emulator = new UpsEmulator();
        try {
            report("awaitPlugged: learns of the UPS", awaitPluggedLatencies(replugs), check);
            report("reconnect: reopens the UPS", reconnectLatencies(replugs), check);
            quiet(quietMillis, check);
        } finally {
            emulator.close();
        }
        if (failures > 0) {
            System.out.println("FAIL: " + failures + " wrong outcomes");
            System.exit(1);
        }
    }

    private static void fail(String what) {
        ++failures;
        System.out.println("wrong: " + what);
    }

    /** Unplugs the emulated UPS for good: a new emulator, empty (so /dev/usb is gone too). */
    private static void unplugEverything() {
        emulator.close();
        emulator = new UpsEmulator();
    }

    /** Plugs the UPS in at hiddev0, answering; returns System.nanoTime() once it is usable. */
    private static long plugIn() {
        emulator.addNode(new Node().serial(SERIAL.getBytes(StandardCharsets.US_ASCII)));
        emulator.answerWithEcho(UpsEmulator.HIDDEV0);
        return System.nanoTime();
    }

    /** Runs the call on a thread of its own and returns once that thread waits for a notice. */
    private static <T> CompletableFuture<T> waiting(String name, Callable<T> call) {
        return new WaitingCall<>(name, call, PATIENCE.toMillis()).outcome;
    }

    private static List<Long> awaitPluggedLatencies(int replugs) throws Exception {
        List<Long> micros = new ArrayList<>();
        for (int i = 0; i < replugs; ++i) {
            unplugEverything();
            CompletableFuture<Long> learnt = waiting("awaitPlugged", () -> {
                Optional<UpsDevice> found = Ups.awaitPlugged(SERIAL, PATIENCE);
                long now = System.nanoTime();
                if (found.isEmpty() || !found.get().serial().equals(SERIAL))
                    fail("awaitPlugged found " + found);
                return now;
            });
            long usable = plugIn();
            long at = learnt.get(20, TimeUnit.SECONDS);
            micros.add(Math.max(0, TimeUnit.NANOSECONDS.toMicros(at - usable)));
        }
        return micros;
    }

    private static List<Long> reconnectLatencies(int replugs) throws Exception {
        List<Long> micros = new ArrayList<>();
        unplugEverything();
        plugIn();
        try (Ups ups = Ups.openFirst()) {
            for (int i = 0; i < replugs; ++i) {
                unplugEverything();
                try {
                    ups.exchange(MESSAGE);
                    fail("an exchange with the unplugged UPS was answered");
                } catch (UpsException unplugged) {
                    if (unplugged.reason() != UpsException.Reason.UNPLUGGED)
                        fail("an exchange with the unplugged UPS: " + unplugged.reason());
                }
                CompletableFuture<Long> reopened = waiting("reconnect", () -> {
                    ups.reconnect(PATIENCE);
                    return System.nanoTime();
                });
                long usable = plugIn();
                long at = reopened.get(20, TimeUnit.SECONDS);
                micros.add(Math.max(0, TimeUnit.NANOSECONDS.toMicros(at - usable)));
                byte[] answer = ups.exchange(MESSAGE);
                if (!Arrays.equals(Arrays.copyOfRange(UpsEmulator.echoRow(MESSAGE), 1, 64), answer))
                    fail("the reconnected UPS's answer " + Arrays.toString(answer));
            }
        }
        return micros;
    }

    private static void report(String what, List<Long> micros, boolean check) {
        List<Long> sorted = new ArrayList<>(micros);
        Collections.sort(sorted);
        if (check) {
            System.out.printf("%s: %d replugs%n", what, sorted.size());
            return;
        }
        System.out.printf("%s, after its node is usable, over %d replugs: median %.1f ms, worst %.1f ms%n", what,
                sorted.size(), sorted.get(sorted.size() / 2) / 1000.0, sorted.get(sorted.size() - 1) / 1000.0);
    }

    /** The voluntary context switches of every thread of this process now, by "tid name". */
    private static Map<String, Long> switches() throws IOException {
        Map<String, Long> counts = new TreeMap<>();
        try (Stream<Path> tasks = Files.list(Paths.get("/proc/self/task"))) {
            for (Path task : (Iterable<Path>) tasks::iterator) {
                try {
                    String name = Files.readString(task.resolve("comm")).trim();
                    for (String line : Files.readAllLines(task.resolve("status")))
                        if (line.startsWith("voluntary_ctxt_switches:"))
                            counts.put(task.getFileName() + " " + name, Long.parseLong(line.split("\\s+")[1]));
                } catch (IOException ended) {
                    // the thread ended meanwhile
                }
            }
        }
        return counts;
    }

    /** The switches of the threads between two counts (threads that came meanwhile count from 0). */
    private static Map<String, Long> since(Map<String, Long> before, Map<String, Long> after) {
        Map<String, Long> woke = new TreeMap<>();
        after.forEach((thread, count) -> {
            long delta = count - before.getOrDefault(thread, 0L);
            if (delta > 0)
                woke.put(thread, delta);
        });
        return woke;
    }

    private static long total(Map<String, Long> counts) {
        return counts.values().stream().mapToLong(Long::longValue).sum();
    }

    /** The threads that look for the UPS: the waiting or polling thread, the API's and the JDK's notice threads. */
    private static long lookers(Map<String, Long> counts) {
        return counts.entrySet().stream().filter(entry -> entry.getKey().contains("UPS ")
                || entry.getKey().contains("com.norvia") || entry.getKey().contains("FileSystemWatch"))
                .mapToLong(Map.Entry::getValue).sum();
    }

    /**
     * The switches over the window while the call runs on a thread of its own, which is then interrupted. The
     * window opens once the thread sleeps in {@code sleepsIn}: past its first look and the threads it starts.
     */
    private static Map<String, Long> whileRunning(String name, Callable<?> call, String sleepsIn, long millis)
            throws Exception {
        CompletableFuture<Object> outcome = new CompletableFuture<>();
        Thread thread = new Thread(() -> {
            try {
                outcome.complete(call.call());
            } catch (InterruptedException stopped) {
                outcome.complete(null);
            } catch (Throwable failure) {
                outcome.completeExceptionally(failure);
            }
        }, name);
        thread.start();
        WaitingCall.awaitSleepingIn(thread, sleepsIn, outcome, PATIENCE.toMillis());
        Map<String, Long> before = switches();
        Thread.sleep(millis);  // the window measured
        Map<String, Long> after = switches();
        thread.interrupt();
        Object result = outcome.get(10, TimeUnit.SECONDS);
        if (result instanceof Optional<?> found && found.isPresent())
            fail("a UPS was found while none was plugged in: " + found);
        return since(before, after);
    }

    /** The poll that reconnect used to run: a look for the UPSes every 200 ms, until interrupted. */
    private static Void pollEvery200Ms() throws Exception {
        while (true) {
            Ups.list();
            Thread.sleep(200);  // the poll's period, the behaviour compared
        }
    }

    /** Quiet: no UPS, nothing plugged in; a thread waits for a UPS, then a thread looks every 200 ms. */
    private static void quiet(long millis, boolean check) throws Exception {
        unplugEverything();
        Map<String, Long> withNotices = whileRunning("UPS waiter", () -> Ups.awaitPlugged(SERIAL,
                Duration.ofDays(1)), WaitingCall.NOTICE_WAIT, millis);
        Map<String, Long> withPoll = whileRunning("UPS poller", PlugNoticeBenchmark::pollEvery200Ms,
                PlugNoticeBenchmark.class.getName() + ".pollEvery200Ms", millis);
        if (check)
            return;
        System.out.printf("quiet %d s, no UPS: voluntary context switches of the threads that look for a UPS (the"
                + " caller's, the API's and the JDK's notice threads): %d waiting on the notices, %d looking every"
                + " 200 ms; of every thread of the JVM: %d and %d%n", millis / 1000, lookers(withNotices),
                lookers(withPoll), total(withNotices), total(withPoll));
        System.out.println("  waiting on the notices, by thread: " + withNotices);
        System.out.println("  looking every 200 ms, by thread: " + withPoll);
    }
}
