package com.norvia.test.api;

import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.concurrent.Callable;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;

/**
 * A call on a thread of its own, made once that thread waits with a timeout (in the API's wait for a
 * notice): the test can then change the machine and know the call was waiting already.
 */
public final class WaitingCall<T> {
    public final CompletableFuture<T> outcome = new CompletableFuture<>();
    public final Thread thread;
    private final long patienceMs;

    /** Starts the call and returns once its thread waits; fails when it ends first or waits not within patienceMs. */
    public WaitingCall(String name, Callable<T> call, long patienceMs) throws InterruptedException {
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
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(patienceMs);
        while (thread.getState() != Thread.State.TIMED_WAITING) {
            assertFalse(outcome.isDone(), name + " ended before it waited: " + outcome);
            assertTrue(System.nanoTime() < deadline, name + " did not wait within " + patienceMs + " ms");
            Thread.sleep(1);
        }
    }

    /** The call's outcome, waited for at most the patience given. */
    public T result() throws Exception {
        return outcome.get(patienceMs, TimeUnit.MILLISECONDS);
    }
}
