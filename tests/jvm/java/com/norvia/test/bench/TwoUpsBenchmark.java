package com.norvia.test.bench;

import com.norvia.test.api.TwoThreadExchanges;
import com.norvia.test.emulator.UpsEmulator;
import com.norvia.test.emulator.UpsEmulator.Node;
import com.norvia.usb.Ups;

import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.Arrays;

/**
 * Two UPSes from two threads on the emulated UPS: 2,000 exchanges each, every answer naming its UPS (each
 * answers with the message and its serial), and the share of the run during which both threads had an exchange in flight.
 *
 * <p>usage: TwoUpsBenchmark [--check]: with --check, 200 exchanges each, and only that every answer names its own UPS
 * and message is checked (exit status 1 when one is not).
 */
public final class TwoUpsBenchmark {
    public static void main(String[] args) throws Exception {
        java.util.logging.LogManager.getLogManager().reset();
        boolean check = Arrays.asList(args).contains("--check");
        int count = check ? 200 : 2000;
        int wrong;
        try (UpsEmulator emulator = new UpsEmulator()) {
            for (String[] ups : new String[][] {{"hiddev0", "SN-A"}, {"hiddev1", "SN-B"}}) {
                emulator.addNode(new Node().name(ups[0]).serial(ups[1].getBytes(StandardCharsets.US_ASCII)));
                emulator.answerWithNamedEcho(ups[0], ups[1].getBytes(StandardCharsets.US_ASCII));
            }
            try (Ups a = Ups.open("SN-A"); Ups b = Ups.open("SN-B")) {
                TwoThreadExchanges run = TwoThreadExchanges.run(a, b, count, Duration.ofMinutes(10));
                wrong = run.wrong.size();
                double seconds = run.runNanos() / 1e9;
                System.out.printf("two UPSes from two threads, %d exchanges each: %d answers not their own;"
                        + " both in flight %.1f %% of the run (%.1f s); %.0f exchanges per second in all%n", count,
                        wrong, 100 * run.bothInFlightShare(), seconds, 2.0 * count / seconds);
                run.wrong.stream().limit(10).forEach(what -> System.out.println("wrong: " + what));
            }
        }
        if (wrong > 0)
            System.exit(1);
    }
}
