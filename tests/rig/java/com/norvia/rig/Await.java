package com.norvia.rig;

/**
 * Waits for a state that nothing signals (a file in /dev or /sys, where the kernel has a thread
 * asleep) by looking at it every 10 ms, up to a limit.
 */
final class Await {
    interface Condition {
        boolean holds() throws Exception;
    }

    private Await() {
    }

    /** True once {@code condition} holds; false when limitMs pass first. */
    static boolean until(Condition condition, long limitMs) throws Exception {
        long end = System.nanoTime() + limitMs * 1_000_000L;
        while (!condition.holds()) {
            if (System.nanoTime() > end) {
                return false;
            }
            Thread.sleep(10);
        }
        return true;
    }
}
