package com.norvia.test.api;

import com.norvia.test.emulator.UpsEmulator;
import com.norvia.usb.Ups;

import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.Callable;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;

/**
 * Two UPSes' exchanges from two threads at once, each UPS answering with the message and its serial
 * ({@link UpsEmulator#answerWithNamedEcho}): the answers that did not name their own UPS and message, and
 * how long both threads had an exchange in flight.
 */
public final class TwoThreadExchanges {
    /** "serial exchange i answered ..." for each answer that was not its own, in no particular order. */
    public final List<String> wrong;
    private final long[] spansA;
    private final long[] spansB;

    private TwoThreadExchanges(List<String> wrong, long[] spansA, long[] spansB) {
        this.wrong = wrong;
        this.spansA = spansA;
        this.spansB = spansB;
    }

    /** Runs {@code count} exchanges on each UPS, one thread each; fails when they take longer than {@code patience}. */
    public static TwoThreadExchanges run(Ups a, Ups b, int count, Duration patience) throws Exception {
        List<String> wrong = Collections.synchronizedList(new ArrayList<>());
        ExecutorService threads = Executors.newFixedThreadPool(2);
        try {
            Future<long[]> onA = threads.submit(exchanges(a, count, wrong));
            Future<long[]> onB = threads.submit(exchanges(b, count, wrong));
            long deadline = System.nanoTime() + patience.toNanos();
            long[] spansA = onA.get(deadline - System.nanoTime(), TimeUnit.NANOSECONDS);
            long[] spansB = onB.get(deadline - System.nanoTime(), TimeUnit.NANOSECONDS);
            return new TwoThreadExchanges(List.copyOf(wrong), spansA, spansB);
        } finally {
            threads.shutdownNow();
        }
    }

    /** From the first exchange's start to the last one's end, in nanoseconds. */
    public long runNanos() {
        return Math.max(spansA[spansA.length - 1], spansB[spansB.length - 1]) - Math.min(spansA[0], spansB[0]);
    }

    /** The share of the run during which both threads had an exchange in flight (0 to 1). */
    public double bothInFlightShare() {
        return (double) bothInFlight(spansA, spansB) / runNanos();
    }

    /** One thread's exchanges, each message numbered; the times each was in flight, start and end. */
    private static Callable<long[]> exchanges(Ups ups, int count, List<String> wrong) {
        return () -> {
            byte[] name = ups.device().serial().getBytes(StandardCharsets.US_ASCII);
            long[] spans = new long[2 * count];
            for (int i = 0; i < count; ++i) {
                byte[] message = {(byte) (i >> 8), (byte) i};
                spans[2 * i] = System.nanoTime();
                byte[] answer = ups.exchange(message);
                spans[2 * i + 1] = System.nanoTime();
                if (!Arrays.equals(Arrays.copyOfRange(UpsEmulator.namedEchoRow(message, name), 1, 64), answer))
                    wrong.add(ups.device().serial() + " exchange " + i + " answered "
                            + new String(answer, 2, 4, StandardCharsets.US_ASCII));
            }
            return spans;
        };
    }

    /** The sum of the overlaps of two threads' spans (each in order, start and end in turn). */
    private static long bothInFlight(long[] a, long[] b) {
        long both = 0;
        int i = 0;
        int j = 0;
        while (i < a.length && j < b.length) {
            long start = Math.max(a[i], b[j]);
            long end = Math.min(a[i + 1], b[j + 1]);
            if (end > start)
                both += end - start;
            if (a[i + 1] < b[j + 1])
                i += 2;
            else
                j += 2;
        }
        return both;
    }
}
