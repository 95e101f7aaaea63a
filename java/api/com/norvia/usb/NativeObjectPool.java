package com.norvia.usb;

import com.norvia.components.PolybeamSlave.protocols.usb.UsbUps;

import java.util.concurrent.ConcurrentLinkedDeque;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The native device objects of the API. The library never frees one, so the API makes a new one only when
 * none of its closed ones is free: a process makes at most as many as it ever had in use at once, however
 * often it opens, closes and reconnects.
 */
final class NativeObjectPool {
    private static final ConcurrentLinkedDeque<Long> FREE = new ConcurrentLinkedDeque<>();
    private static final AtomicInteger MADE = new AtomicInteger();

    private NativeObjectPool() {
    }

    /**
     * A closed native object: a free one, else a new one. Its texts are those of the first UPS it was made
     * for; the library keeps them only, and opens the first discovered node whatever they say.
     */
    static long take(UsbUps host, String pathText, String serial) throws UpsException {
        Long free = FREE.pollFirst();
        if (free != null)
            return free;
        long handle = host.create(pathText, serial);
        if (handle == 0)
            throw new UpsException(UpsException.Reason.OPEN_FAILED, "the library could not make a device object"
                    + " (out of memory)");
        MADE.incrementAndGet();
        return handle;
    }

    /** Gives back a closed native object that nothing of the API uses any more. */
    static void giveBack(long handle) {
        FREE.addFirst(handle);
    }

    /** How many native objects the API has made in this process. */
    static int made() {
        return MADE.get();
    }
}
