package com.norvia.test.natives;

import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;

import com.norvia.components.PolybeamSlave.protocols.usb.UsbUps;

import java.nio.ByteBuffer;
import java.time.Duration;

import org.junit.jupiter.api.function.ThrowingSupplier;

/**
 * The host class whose natives that can wait (open, close, write, read) each run under a deadline of a few
 * seconds: a call that hangs fails its test at once, naming the call, instead of holding the suite until
 * its time limit. The call runs on JUnit's timeout thread; a hung one is left there.
 */
class DeadlinedUsbUps extends UsbUps {
    /** Long enough for any call that works: a close waits at most 2 s for the listening task, a read 400 ms. */
    static final Duration CALL_DEADLINE = Duration.ofSeconds(5);

    private static <T> T within(String call, ThrowingSupplier<T> body) {
        return assertTimeoutPreemptively(CALL_DEADLINE, body,
                () -> call + " did not return within " + CALL_DEADLINE.toSeconds() + " s");
    }

    @Override
    public boolean openPowerDevice(long handle) {
        return within("openPowerDevice", () -> super.openPowerDevice(handle));
    }

    @Override
    public boolean closePowerDevice(long handle) {
        return within("closePowerDevice", () -> super.closePowerDevice(handle));
    }

    @Override
    public boolean writeMultiByteMessage(long handle, byte[] message) {
        return within("writeMultiByteMessage", () -> super.writeMultiByteMessage(handle, message));
    }

    @Override
    public boolean writeSingleByteCommand(long handle, byte command) {
        return within("writeSingleByteCommand", () -> super.writeSingleByteCommand(handle, command));
    }

    @Override
    public ByteBuffer readPolybeamRow(long handle) {
        return within("readPolybeamRow", () -> super.readPolybeamRow(handle));
    }
}
