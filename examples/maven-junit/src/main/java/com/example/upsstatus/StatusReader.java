package com.example.upsstatus;

import com.norvia.usb.Ups;
import com.norvia.usb.UpsException;

import java.time.Duration;

/**
 * A user's own code: asks the UPS for its status, and when the UPS was unplugged meanwhile, waits for it to
 * come back and asks again.
 */
public final class StatusReader implements AutoCloseable {
    private static final byte[] STATUS_REQUEST = {0x01, 0x02, 0x0a};

    private final Ups ups;
    private final Duration patience;

    /** Opens the first UPS; an unplug is waited out for up to `patience`. */
    public StatusReader(Duration patience) throws UpsException {
        this.ups = Ups.openFirst();
        this.patience = patience;
    }

    /** The UPS's answer to the status request; reconnects once when the UPS was unplugged. */
    public byte[] status() throws UpsException, InterruptedException {
        try {
            return ups.exchange(STATUS_REQUEST);
        } catch (UpsException failure) {
            if (failure.reason() != UpsException.Reason.UNPLUGGED)
                throw failure;
            ups.reconnect(patience);
            return ups.exchange(STATUS_REQUEST);
        }
    }

    /** The UPS this reader uses. */
    public Ups ups() {
        return ups;
    }

    @Override
    public void close() {
        ups.close();
    }
}
