package com.norvia.usb;

import java.util.concurrent.atomic.AtomicInteger;

/**
 * The API's own count of its open objects, against the library's limit: each open object's listening task
 * holds one thread of the native task library's pool of {@value Ups#MAX_OPEN}.
 */
final class OpenObjects {
    private static final AtomicInteger OPEN = new AtomicInteger();

    private OpenObjects() {
    }

    /** Takes a place for one more open object; false when all {@value Ups#MAX_OPEN} are taken. */
    static boolean reserve() {
        while (true) {
            int open = OPEN.get();
            if (open >= Ups.MAX_OPEN)
                return false;
            if (OPEN.compareAndSet(open, open + 1))
                return true;
        }
    }

    /** Gives back the place of an object that closed or did not open. */
    static void release() {
        OPEN.decrementAndGet();
    }

    static int count() {
        return OPEN.get();
    }
}
