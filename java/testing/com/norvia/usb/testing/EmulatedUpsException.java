package com.norvia.usb.testing;

import java.io.IOException;

/**
 * A command to {@code norvia-emulate} that failed: the emulator answered with an error (for example an
 * unplug of a UPS that is unplugged already), did not answer within the timeout, or could not be reached
 * (it has ended, or the path names no control socket).
 */
public class EmulatedUpsException extends IOException {
    private static final long serialVersionUID = 1L;

    /**
     * A failure without a cause.
     *
     * @param message what failed
     */
    public EmulatedUpsException(String message) {
        super(message);
    }

    /**
     * A failure caused by another one.
     *
     * @param message what failed
     * @param cause   the failure of the socket under it
     */
    public EmulatedUpsException(String message, Throwable cause) {
        super(message, cause);
    }
}
