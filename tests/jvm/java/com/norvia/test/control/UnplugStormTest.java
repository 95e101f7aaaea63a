package com.norvia.test.control;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.norvia.test.api.ApiLog;
import com.norvia.usb.Ups;
import com.norvia.usb.UpsException;
import com.norvia.usb.UpsException.Reason;
import com.norvia.usb.testing.EmulatedUps;

import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.EnumMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

import org.junit.jupiter.api.Test;

/**
 * Unplug and replug storms: two objects with two threads on each, exchanging and reconnecting without pause
 * while the test unplugs and replugs the UPS of the norvia-emulate that runs this JVM. Every exchange that
 * fails met a node that was gone or made anew, so it must fail as UNPLUGGED (CLOSED only once closed), never
 * as WRITE_FAILED or NO_ANSWER; and every answer is the echo of the thread's own message.
 */
class UnplugStormTest {
    private static final int CYCLES = 1000;
    /**
     * The storm ends after this many cycles or this long, whichever comes first (40 s in the suite; a run by
     * hand may give norvia.test.stormSeconds for all 1,000 cycles).
     */
    private static final Duration STORM_TIME = Duration.ofSeconds(Long.getLong("norvia.test.stormSeconds", 40));
    /** Fewer cycles than this in the storm's time would be a storm too weak to tell anything. */
    private static final int MIN_CYCLES = 40;
    private static final int OBJECTS = 2;
    private static final int THREADS_PER_OBJECT = 2;
    private static final long PATIENCE_MS = 5000;

    private final EmulatedUps emulated = EmulatedUps.fromEnvironment();
    /** The API's log, kept and not printed (the run fails on a "WARNING" in its output). */
    private final ApiLog log = ApiLog.get();

    /** What the threads saw, and the signals the driver waits on. */
    private static final class Storm {
        private final long[] answersOf = new long[OBJECTS];
        private long failures;
        private final Map<Reason, Integer> failuresByReason = new EnumMap<>(Reason.class);
        private final Map<Reason, Integer> reconnectFailures = new EnumMap<>(Reason.class);
        private final List<String> wrong = new ArrayList<>();
        private volatile boolean stop;

        synchronized void answered(int object) {
            ++answersOf[object];
            notifyAll();
        }

        synchronized void failed(UpsException failure, boolean unpluggedAfter) {
            ++failures;
            failuresByReason.merge(failure.reason(), 1, Integer::sum);
            if (failure.reason() != Reason.UNPLUGGED && failure.reason() != Reason.CLOSED && wrong.size() < 10)
                wrong.add(failure.reason() + " (isUnplugged() then " + unpluggedAfter + ", the node "
                        + (Files.exists(Path.of("/dev/usb/hiddev0")) ? "listed" : "missing") + "): "
                        + failure.getMessage().lines().findFirst().orElse(""));
            notifyAll();
        }

        synchronized void wrongAnswer(String what) {
            if (wrong.size() < 10)
                wrong.add(what);
        }

        synchronized void reconnectFailed(Reason reason) {
            reconnectFailures.merge(reason, 1, Integer::sum);
        }

        synchronized long failures() {
            return failures;
        }

        synchronized long[] answers() {
            return answersOf.clone();
        }

        /** Waits until an exchange failed after the count given. */
        synchronized void awaitFailureAfter(long count, String cycle) throws InterruptedException {
            long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(PATIENCE_MS);
            while (failures <= count)
                waitUntil(deadline, cycle + ": no exchange failed after the unplug");
        }

        /** Waits until each object answered an exchange after the counts given. */
        synchronized void awaitAnswersAfter(long[] counts, String cycle) throws InterruptedException {
            long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(PATIENCE_MS);
            for (int object = 0; object < OBJECTS; ++object)
                while (answersOf[object] <= counts[object])
                    waitUntil(deadline, cycle + ": object " + object + " answered no exchange after the replug");
        }

        private void waitUntil(long deadline, String failure) throws InterruptedException {
            long left = deadline - System.nanoTime();
            if (left <= 0)
                throw new AssertionError(failure + "; seen so far: " + this);
            TimeUnit.NANOSECONDS.timedWait(this, left);
        }

        @Override
        public synchronized String toString() {
            return "answers " + Arrays.toString(answersOf) + ", failed exchanges " + failuresByReason
                    + ", failed reconnects " + reconnectFailures;
        }
    }

    @Test
    void everyExchangeThatTheStormFailsIsUnplugged() throws Exception {
        log.clear();
        Ups[] objects = new Ups[OBJECTS];
        for (int object = 0; object < OBJECTS; ++object)
            objects[object] = assertTimeoutPreemptively(Duration.ofSeconds(5), Ups::openFirst);
        Storm storm = new Storm();
        List<Thread> threads = new ArrayList<>();
        for (int thread = 0; thread < OBJECTS * THREADS_PER_OBJECT; ++thread) {
            int object = thread % OBJECTS;
            byte tag = (byte) (0xA0 + thread);
            threads.add(new Thread(() -> exchangeUntilStopped(objects[object], object, tag, storm), "storm " + thread));
        }
        threads.forEach(Thread::start);
        int cycles = 0;
        try {
            long end = System.nanoTime() + STORM_TIME.toNanos();
            for (; cycles < CYCLES && System.nanoTime() - end < 0; ++cycles) {
                String cycle = "cycle " + cycles;
                long failures = storm.failures();
                emulated.unplug();
                if (cycles % 2 == 0)  // else the node is made anew before any exchange saw it go
                    storm.awaitFailureAfter(failures, cycle);
                long[] answers = storm.answers();
                emulated.replug();
                storm.awaitAnswersAfter(answers, cycle);
                log.clear();  // its lines of thousands of unplugs are not looked at
            }
        } finally {
            storm.stop = true;
            for (Thread thread : threads)
                thread.join(PATIENCE_MS);
            if (Files.notExists(Path.of("/dev/usb/hiddev0")))
                emulated.replug();
            for (Ups ups : objects)
                ups.close();
        }
        System.out.println("unplug storm: " + cycles + " cycles; " + storm);

        for (Thread thread : threads)
            assertTrue(!thread.isAlive(), thread.getName() + " did not stop");
        assertEquals(List.of(), storm.wrong, "failures other than UNPLUGGED, and wrong answers; " + storm);
        assertTrue(cycles >= MIN_CYCLES, "only " + cycles + " cycles in " + STORM_TIME.toSeconds() + " s");
    }

    /** Exchanges on the object; after an UNPLUGGED, one thread of the object at a time reconnects it. */
    private static void exchangeUntilStopped(Ups ups, int object, byte tag, Storm storm) {
        byte[] message = {tag, 0x02, 0x0a};
        byte[] echo = EmulateControlTest.echoAnswer(message);
        while (!storm.stop) {
            try {
                byte[] answer = ups.exchange(message);
                if (Arrays.equals(echo, answer))
                    storm.answered(object);
                else
                    storm.wrongAnswer(Integer.toHexString(tag & 0xFF) + " got " + Arrays.toString(answer));
            } catch (UpsException failure) {
                storm.failed(failure, ups.isUnplugged());
                if (failure.reason() == Reason.UNPLUGGED)
                    reconnectOnce(ups, storm);
            }
        }
    }

    private static void reconnectOnce(Ups ups, Storm storm) {
        synchronized (ups) {
            if (!ups.isUnplugged())
                return;  // the object's other thread reconnected it
            try {
                ups.reconnect(Duration.ZERO);
            } catch (UpsException notBack) {
                storm.reconnectFailed(notBack.reason());
            } catch (InterruptedException interrupted) {
                Thread.currentThread().interrupt();
            }
        }
    }
}
