package com.norvia.test.api;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;

import com.norvia.test.emulator.UpsEmulator;
import com.norvia.usb.Ups;
import com.norvia.usb.UpsException;

import java.time.Duration;
import java.util.ArrayList;
import java.util.List;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.api.function.ThrowingSupplier;

/**
 * A fresh emulator for every test, the API's objects a test opened closed after it (so that the next test
 * starts with no object of the API open), and the API's log of the test. Every call that can wait runs under
 * a deadline, so a hung call fails its test in seconds and names the call.
 */
abstract class ApiTest {
    /** Time limit of waits that only run out when something is broken. */
    static final long PATIENCE_MS = 5000;
    /** Long enough for any call that works: a close waits at most 2 s, a write for an owed answer 1.5 s. */
    static final Duration CALL_DEADLINE = Duration.ofSeconds(5);

    final ApiLog log = ApiLog.get();
    UpsEmulator emulator;
    private final List<Ups> opened = new ArrayList<>();

    @BeforeEach
    void startEmulator() {
        log.clear();
        emulator = new UpsEmulator();
    }

    @AfterEach
    void closeEverything() {
        for (Ups ups : opened)
            within("close", () -> { ups.close(); return null; });
        if (emulator != null)
            emulator.close();
        assertEquals(0, Ups.openCount(), "objects of the API still open after the test");
    }

    /** Runs the call under the deadline; what it throws is thrown on. */
    static <T> T within(String call, ThrowingSupplier<T> body) {
        return assertTimeoutPreemptively(CALL_DEADLINE, body,
                () -> call + " did not return within " + CALL_DEADLINE.toSeconds() + " s");
    }

    /** Ups.openFirst() under the deadline; the object is closed after the test. */
    Ups open() throws UpsException {
        Ups ups = within("openFirst", Ups::openFirst);
        opened.add(ups);
        return ups;
    }

    /** Ups.open(serial) under the deadline; the object is closed after the test. */
    Ups open(String serial) throws UpsException {
        Ups ups = within("open " + serial, () -> Ups.open(serial));
        opened.add(ups);
        return ups;
    }

    /** The UpsException that the call throws, under the deadline. */
    static UpsException failure(String call, Executable body) {
        return assertThrows(UpsException.class, () -> within(call, () -> { body.execute(); return null; }),
                call + " did not fail");
    }
}
