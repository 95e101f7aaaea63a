package com.norvia.test.api;

import com.norvia.usb.UpsException;
import com.norvia.usb.UpsException.Reason;

import java.util.Arrays;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;

/**
 * One call of the API on a thread of its own, so that a test can see where it waits (in the queue of the
 * exchanges, inside a native), interrupt it, and get how it ended: its answer or what it threw, the thread's
 * interrupt status at that moment, and when.
 */
final class CallThread {
    /** A call of the API. */
    interface Call {
        byte[] run() throws Exception;
    }

    /** How the call ended: an answer (possibly null for a call that gives none) or a failure. */
    record Outcome(byte[] answer, Exception failure, boolean interruptStatus, long endNanos) {
        Reason reason() {
            return failure instanceof UpsException ups ? ups.reason() : null;
        }

        @Override
        public String toString() {
            return (failure != null ? String.valueOf(failure) : "answer " + Arrays.toString(answer))
                    + ", interrupt status " + interruptStatus;
        }
    }

    private final Thread thread;
    private final CompletableFuture<Outcome> outcome = new CompletableFuture<>();

    private CallThread(String name, Call call) {
        thread = new Thread(() -> {
            byte[] answer = null;
            Exception failure = null;
            try {
                answer = call.run();
            } catch (Exception thrown) {
                failure = thrown;
            }
            outcome.complete(new Outcome(answer, failure, Thread.currentThread().isInterrupted(), System.nanoTime()));
        }, name);
        thread.setDaemon(true);
    }

    static CallThread start(String name, Call call) {
        CallThread started = new CallThread(name, call);
        started.thread.start();
        return started;
    }

    /**
     * Waits until the thread is parked in the queue of the exchanges: waiting, with the API's entry to the queue
     * on its stack (taken after the state, and the state again after it), not in any other wait.
     */
    void waitUntilQueued(long timeoutMillis) throws InterruptedException {
        waitUntil(timeoutMillis, "parked in the queue of the exchanges", () -> parked()
                && Arrays.stream(thread.getStackTrace()).anyMatch(frame -> frame.getClassName().equals("com.norvia.usb.Ups")
                        && frame.getMethodName().equals("enterQueue"))
                && parked());
    }

    private boolean parked() {
        Thread.State state = thread.getState();
        return state == Thread.State.WAITING || state == Thread.State.TIMED_WAITING;
    }

    /** Waits until the thread's innermost frame is the named native method of the host classes. */
    void waitUntilInNative(String method, long timeoutMillis) throws InterruptedException {
        waitUntil(timeoutMillis, "inside " + method, () -> {
            StackTraceElement[] stack = thread.getStackTrace();
            return stack.length > 0 && stack[0].isNativeMethod() && stack[0].getMethodName().equals(method);
        });
    }

    private void waitUntil(long timeoutMillis, String what, java.util.function.BooleanSupplier there)
            throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(timeoutMillis);
        while (!there.getAsBoolean()) {
            if (outcome.isDone())
                throw new AssertionError(thread.getName() + " ended before it was " + what + ": " + outcome.join());
            if (System.nanoTime() - deadline > 0)
                throw new AssertionError(thread.getName() + " was not " + what + " within " + timeoutMillis + " ms; it is "
                        + thread.getState() + " at " + Arrays.toString(thread.getStackTrace()));
            Thread.sleep(1);
        }
    }

    /** Interrupts the thread; returns System.nanoTime() just before. */
    long interrupt() {
        long now = System.nanoTime();
        thread.interrupt();
        return now;
    }

    /** How the call ended, waiting for it at most the timeout. */
    Outcome outcome(long timeoutMillis) throws Exception {
        try {
            return outcome.get(timeoutMillis, TimeUnit.MILLISECONDS);
        } catch (TimeoutException hung) {
            throw new AssertionError(thread.getName() + " did not end within " + timeoutMillis + " ms");
        }
    }
}
