package com.norvia.test.api;

import java.util.Arrays;
import java.util.concurrent.Callable;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.locks.LockSupport;

/**
 * A call on a thread of its own, made once that thread sleeps at a named point: by default in the API's wait
 * for a notice of the nodes, after its first look. The test can then change the machine and know that the
 * call was waiting already, so that only the notice can end it.
 *
 * <p>The thread counts as there when it is {@code TIMED_WAITING} and its stack, taken after that state,
 * has the named method just below {@code Object.wait} or {@code Thread.sleep}: a thread that sleeps anywhere
 * else (a lock of the discovery, the JDK's own waits) or has only just called the method does not count.
 * Java gives no signal when another thread goes to sleep, so its state and stack are looked at again, every
 * millisecond, until they say so or the patience has passed; nothing is assumed from how long that took.
 */
public final class WaitingCall<T> {
    /** Where the API's waits for a notice sleep. */
    public static final String NOTICE_WAIT = "com.norvia.usb.NodeNotices.await";

    public final CompletableFuture<T> outcome = new CompletableFuture<>();
    public final Thread thread;
    private final long patienceMs;

    /** Starts the call and returns once its thread waits for a notice; fails when it ends first or does not
     * wait within patienceMs. */
    public WaitingCall(String name, Callable<T> call, long patienceMs) {
        this(name, call, NOTICE_WAIT, patienceMs);
    }

    /** Starts the call and returns once its thread sleeps in {@code sleepsIn} ("package.Class.method"). */
    public WaitingCall(String name, Callable<T> call, String sleepsIn, long patienceMs) {
        this.patienceMs = patienceMs;
        thread = new Thread(() -> {
            try {
                outcome.complete(call.call());
            } catch (Throwable failure) {
                outcome.completeExceptionally(failure);
            }
        }, name);
        thread.setDaemon(true);
        thread.start();
        awaitSleepingIn(thread, sleepsIn, outcome, patienceMs);
    }

    /** The call's outcome, waited for at most the patience given; fails saying where the call is when it has not ended. */
    public T result() throws Exception {
        try {
            return outcome.get(patienceMs, TimeUnit.MILLISECONDS);
        } catch (TimeoutException late) {
            throw new AssertionError(thread.getName() + " did not return within " + patienceMs + " ms; it is "
                    + thread.getState() + " at " + Arrays.toString(thread.getStackTrace()), late);
        }
    }

    /**
     * Returns once {@code thread} sleeps in {@code method} ("package.Class.method"); throws an AssertionError
     * that says where the thread was when it ends first ({@code ended} done) or is not there within
     * {@code patienceMs}.
     */
    public static void awaitSleepingIn(Thread thread, String method, CompletableFuture<?> ended, long patienceMs) {
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(patienceMs);
        while (true) {
            if (thread.getState() == Thread.State.TIMED_WAITING) {
                // The stack after the state, and the state again: the sleep seen in the stack is the one seen.
                if (sleepsIn(thread.getStackTrace(), method) && thread.getState() == Thread.State.TIMED_WAITING)
                    return;
            }
            if (ended.isDone())
                throw new AssertionError(thread.getName() + " ended before it slept in " + method + ": " + ended);
            if (System.nanoTime() - deadline > 0)
                throw new AssertionError(thread.getName() + " did not sleep in " + method + " within " + patienceMs
                        + " ms; it is " + thread.getState() + " at " + Arrays.toString(thread.getStackTrace()));
            LockSupport.parkNanos(TimeUnit.MILLISECONDS.toNanos(1));
        }
    }

    /** Whether the stack's innermost frames are a sleep (Object.wait or Thread.sleep) called from {@code method}. */
    private static boolean sleepsIn(StackTraceElement[] stack, String method) {
        int frame = 0;
        while (frame < stack.length && isSleep(stack[frame]))
            ++frame;
        return frame > 0 && frame < stack.length
                && method.equals(stack[frame].getClassName() + "." + stack[frame].getMethodName());
    }

    private static boolean isSleep(StackTraceElement frame) {
        String name = frame.getClassName() + "." + frame.getMethodName();
        return name.equals("java.lang.Object.wait") || name.equals("java.lang.Thread.sleep")
                || name.equals("java.util.concurrent.TimeUnit.timedWait")
                || name.equals("java.util.concurrent.TimeUnit.sleep");
    }
}
