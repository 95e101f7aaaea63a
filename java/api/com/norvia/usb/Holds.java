package com.norvia.usb;

import java.util.concurrent.atomic.AtomicInteger;

/**
 * Who still uses one object's native handle: the open object itself and every call inside it. The last one
 * to let go gives the handle back to the pool, so that a close made while an exchange runs on another
 * thread never hands the handle to a new object before that exchange has left it.
 */
final class Holds {
    /** 1 for the object until it closes, plus 1 for each call inside; 0 once the handle is given back. */
    private final AtomicInteger holds = new AtomicInteger(1);

    /** Takes a hold for a call; false once the handle has been let go for good. */
    boolean take() {
        while (true) {
            int now = holds.get();
            if (now == 0)
                return false;
            if (holds.compareAndSet(now, now + 1))
                return true;
        }
    }

    /** Lets go of one hold; true for the last one, whose owner then gives the handle back. */
    boolean letGo() {
        return holds.decrementAndGet() == 0;
    }
}
