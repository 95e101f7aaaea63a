package com.norvia.rig;

import java.util.Locale;
import java.util.logging.Handler;
import java.util.logging.Level;
import java.util.logging.LogRecord;
import java.util.logging.Logger;
import java.util.logging.SimpleFormatter;

/**
 * The Java API's log (System.Logger "com.norvia.usb", which the JDK hands to java.util.logging) on
 * the console as "rig: the API logged: LEVEL MESSAGE", the level in lower case: the guest's job fails
 * a JVM whose output holds "WARNING", the JNI checker's word, and an unplug makes the API log
 * warnings of its own.
 */
final class ApiLogLines extends Handler {
    /** Held here, since java.util.logging keeps its loggers by weak reference only. */
    private static final Logger API = Logger.getLogger("com.norvia.usb");
    private static final ApiLogLines INSTANCE = new ApiLogLines();

    private final SimpleFormatter formatter = new SimpleFormatter();

    private ApiLogLines() {
        setLevel(Level.ALL);
    }

    /** From now on the API's lines go to the console in this form (once per JVM). */
    static synchronized void install() {
        if (!API.getUseParentHandlers()) {
            return;
        }
        API.setUseParentHandlers(false);
        API.addHandler(INSTANCE);
    }

    @Override
    public void publish(LogRecord record) {
        System.out.println("rig: the API logged: " + record.getLevel().getName().toLowerCase(Locale.ROOT) + " "
                + formatter.formatMessage(record));
    }

    @Override
    public void flush() {
        System.out.flush();
    }

    @Override
    public void close() {
    }
}
