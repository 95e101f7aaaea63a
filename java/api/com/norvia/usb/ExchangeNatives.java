package com.norvia.usb;

/**
 * The library's natives of one exchange under a deadline: the write and the read, each bounded by what is
 * left of the deadline, on the handles of the host class {@code UsbUps}. They use no buffer of the library
 * that other objects share. Called only once {@link Library#host()} has loaded the library.
 */
final class ExchangeNatives {
    /** {@link #write}: nothing was sent (the message refused, the object closed, the kernel's error). */
    static final int NOT_SENT = 0;
    /** {@link #write}: the message went out. */
    static final int SENT = 1;
    /**
     * {@link #write}: nothing was sent, because the write still had to wait when the time ran out: for the
     * answer owed to an earlier message on the node, or for that message's report in the kernel.
     */
    static final int DEADLINE_PASSED = 2;

    private ExchangeNatives() {
    }

    /**
     * Sends a message of 1 to 63 bytes, waiting for its turn on the UPS's node at most {@code timeoutMillis}
     * (0: only when no wait is needed). Once its report is handed to the kernel, the kernel's own wait inside
     * it (up to 10 s for a device that takes no report) is not cut short.
     *
     * @return {@link #SENT}, {@link #DEADLINE_PASSED} or {@link #NOT_SENT}
     */
    static native int write(long handle, byte[] message, long timeoutMillis);

    /**
     * Waits at most {@code timeoutMillis}, and never more than 400 ms, for the row that answers the object's
     * write, and copies its 64 bytes (the read report ID, then 63 data bytes) into {@code row}.
     *
     * @return true when a row was copied
     */
    static native boolean read(long handle, byte[] row, long timeoutMillis);
}
