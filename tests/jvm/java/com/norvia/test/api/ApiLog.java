package com.norvia.test.api;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReference;
import java.util.logging.Handler;
import java.util.logging.Level;
import java.util.logging.LogRecord;
import java.util.logging.Logger;
import java.util.logging.SimpleFormatter;

/**
 * What the API logged through System.Logger "com.norvia.usb" (which the JDK hands to java.util.logging),
 * every level, kept here and not printed: the test run fails on any "WARNING" in its output.
 */
public final class ApiLog extends Handler {
    private static final ApiLog INSTANCE = new ApiLog();

    /** Held here, since java.util.logging keeps its loggers by weak reference only. */
    private final Logger logger = Logger.getLogger("com.norvia.usb");
    private final SimpleFormatter formatter = new SimpleFormatter();
    private final List<String> lines = new ArrayList<>();

    private ApiLog() {
        setLevel(Level.ALL);
        logger.setUseParentHandlers(false);
        logger.setLevel(Level.ALL);
        logger.addHandler(this);
    }

    public static ApiLog get() {
        return INSTANCE;
    }

    /** A pending hold: the next thread that logs a line holding its text. */
    private final AtomicReference<Hold> pending = new AtomicReference<>();

    /**
     * A thread held at a log line of the API: the thread that logs it waits inside the log call, after the
     * line is kept and outside this handler's lock (other threads log on), until {@link #release()}.
     */
    public static final class Hold {
        private final String text;
        private final CountDownLatch held = new CountDownLatch(1);
        private final CountDownLatch released = new CountDownLatch(1);

        private Hold(String text) {
            this.text = text;
        }

        /** True once a thread is held at the line; false after the timeout. */
        public boolean awaitHeld(long timeoutMillis) throws InterruptedException {
            return held.await(timeoutMillis, TimeUnit.MILLISECONDS);
        }

        /** Lets the held thread go on (also before it came: it does not wait then). */
        public void release() {
            released.countDown();
        }

        private void holdHere() {
            held.countDown();
            try {
                if (!released.await(30, TimeUnit.SECONDS))
                    throw new AssertionError("a thread held at \"" + text + "\" was never released");
            } catch (InterruptedException interrupted) {
                Thread.currentThread().interrupt();
            }
        }
    }

    /** Holds the next thread that logs a line holding the text (one hold at a time). */
    public Hold holdAt(String text) {
        Hold hold = new Hold(text);
        if (!pending.compareAndSet(null, hold))
            throw new IllegalStateException("a hold is pending already");
        return hold;
    }

    @Override
    public void publish(LogRecord record) {
        String line = record.getLevel() + " " + formatter.formatMessage(record);
        synchronized (this) {
            lines.add(line);
            notifyAll();
        }
        Hold hold = pending.get();
        if (hold != null && line.contains(hold.text) && pending.compareAndSet(hold, null))
            hold.holdHere();
    }

    /** Forgets the lines kept, and a hold that no thread met. */
    public synchronized void clear() {
        lines.clear();
        pending.set(null);
    }

    public synchronized List<String> lines() {
        return List.copyOf(lines);
    }

    /** True once a line that holds the text was logged; false after the timeout. */
    public synchronized boolean waitFor(String text, long timeoutMillis) throws InterruptedException {
        long deadline = System.currentTimeMillis() + timeoutMillis;
        while (lines.stream().noneMatch(line -> line.contains(text))) {
            long left = deadline - System.currentTimeMillis();
            if (left <= 0)
                return false;
            wait(left);
        }
        return true;
    }

    @Override
    public void flush() {
    }

    @Override
    public void close() {
    }
}
