package com.norvia.test.bench;

import com.norvia.test.emulator.UpsEmulator;
import com.norvia.test.emulator.UpsEmulator.Node;
import com.norvia.usb.Ups;

import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.concurrent.Callable;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Two UPSes from two threads on the emulated UPS: 2,000 exchanges each, every message naming its UPS and its
 * number (the UPS echoes it), and the share of the run during which both threads had an exchange in flight.
 *
 * <p>usage: TwoUpsBenchmark [--check]: with --check, 200 exchanges each, and only that every answer is its own
 * message's is checked (exit status 1 when one is not).
 */
public final class TwoUpsBenchmark {
    public static void main(String[] args) throws Exception {
        java.util.logging.LogManager.getLogManager().reset();
        boolean check = Arrays.asList(args).contains("--check");
        int count = check ? 200 : 2000;
        AtomicInteger wrong = new AtomicInteger();
        try (UpsEmulator emulator = new UpsEmulator()) {
            for (String[] ups : new String[][] {{"hiddev0", "SN-A"}, {"hiddev1", "SN-B"}}) {
                emulator.addNode(new Node().name(ups[0]).serial(ups[1].getBytes(StandardCharsets.US_ASCII)));
                emulator.answerWithEcho(ups[0]);
            }
            ExecutorService threads = Executors.newFixedThreadPool(2);
            try (Ups a = Ups.open("SN-A"); Ups b = Ups.open("SN-B")) {
                Future<long[]> onA = threads.submit(exchanges(a, (byte) 'A', count, wrong));
                Future<long[]> onB = threads.submit(exchanges(b, (byte) 'B', count, wrong));
                long[] spansA = onA.get(10, TimeUnit.MINUTES);
                long[] spansB = onB.get(10, TimeUnit.MINUTES);
                long start = Math.min(spansA[0], spansB[0]);
                long end = Math.max(spansA[spansA.length - 1], spansB[spansB.length - 1]);
                double both = (double) bothInFlight(spansA, spansB) / (end - start);
                System.out.printf("two UPSes from two threads, %d exchanges each: %d answers not their own;"
                        + " both in flight %.1f %% of the run (%.1f s); %.0f exchanges per second in all%n", count,
                        wrong.get(), 100 * both, (end - start) / 1e9, 2.0 * count / ((end - start) / 1e9));
            } finally {
                threads.shutdownNow();
            }
        }
        if (wrong.get() > 0)
            System.exit(1);
    }

    private static Callable<long[]> exchanges(Ups ups, byte tag, int count, AtomicInteger wrong) {
        return () -> {
            long[] spans = new long[2 * count];
            for (int i = 0; i < count; ++i) {
                byte[] message = {tag, (byte) (i >> 8), (byte) i};
                spans[2 * i] = System.nanoTime();
                byte[] answer = ups.exchange(message);
                spans[2 * i + 1] = System.nanoTime();
                if (!Arrays.equals(Arrays.copyOfRange(UpsEmulator.echoRow(message), 1, 64), answer))
                    wrong.incrementAndGet();
            }
            return spans;
        };
    }

    /** The time both threads were in flight at once: the overlaps of their exchanges' spans, summed. */
    private static long bothInFlight(long[] a, long[] b) {
        long both = 0;
        int i = 0;
        int j = 0;
        while (i < a.length && j < b.length) {
            long overlap = Math.min(a[i + 1], b[j + 1]) - Math.max(a[i], b[j]);
            if (overlap > 0)
                both += overlap;
            if (a[i + 1] < b[j + 1])
                i += 2;
            else
                j += 2;
        }
        return both;
    }
}
