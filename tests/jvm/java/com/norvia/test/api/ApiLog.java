package com.norvia.test.api;

import java.util.ArrayList;
import java.util.List;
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

    @Override
    public synchronized void publish(LogRecord record) {
        lines.add(record.getLevel() + " " + formatter.formatMessage(record));
        notifyAll();
    }

    public synchronized void clear() {
        lines.clear();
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
