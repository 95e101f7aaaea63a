package com.norvia.usb;

import java.io.IOException;

/**
 * A UPS that could not be found, opened or reached, with the {@linkplain #reason() reason} a program can
 * switch on. The library's natives answer only {@code false} or {@code null}; the reason comes from what this
 * API sees itself: the hiddev node, its vendor in sysfs, its owner, group and mode against this process's
 * groups ({@code /proc/self/status}), what opening it answers, and the API's own count of open objects.
 *
 * <p>The message says what failed. For a UPS that could not be found or opened, its first line is the
 * {@link NodeVerdict}'s headline, the line that the probe prints for the same machine, and it goes on with
 * the {@link Diagnosis} of the machine, one finding per line, as the probe prints it.
 */
public final class UpsException extends IOException {
    private static final long serialVersionUID = 1L;

    /** Why the UPS could not be found, opened or reached. */
    public enum Reason {
        /**
         * No UPS at any hiddev node ({@code /dev/usb/hiddevN}): no {@code /dev/usb}, or no node in it; at each
         * node, a file that is no character device (a regular file, a directory, a FIFO, a link that leads
         * nowhere), no device behind it ({@code ENXIO}), a device that went before it could be opened, another
         * vendor's device, or a character device that opens but has no USB device in sysfs and that the
         * discovery did not find. Also: no UPS found has the serial asked for. The probe exits 3.
         */
        NO_UPS,
        /**
         * A UPS's node (Norvia's vendor in sysfs, or none shown) that this process may not open for reading and
         * writing: the open is refused, or fails while the node's mode keeps this process out. The probe exits 4.
         */
        NO_PERMISSION,
        /**
         * Every hiddev node holds another vendor's device (its USB vendor in sysfs is not 0x0B2C): no Norvia
         * UPS is attached. The probe exits 3.
         */
        OTHER_VENDOR,
        /**
         * {@value Ups#MAX_OPEN} objects of this API are open already in this process: the library's listening
         * tasks share a pool of that many threads. Close one first.
         */
        TOO_MANY_OPEN,
        /**
         * The UPS went while it was open: the kernel answered the write or the read as it does for an
         * unplugged device, its node is missing or no longer opens, or another USB device is behind the node
         * now (a replug; the kernel gives a device a new number each time it is plugged in); the message's
         * first line says which. The object stays unplugged until
         * {@link Ups#reconnect(java.time.Duration)} succeeds.
         */
        UNPLUGGED,
        /**
         * {@code libNorviaUsb.so} cannot be found or loaded ({@link UnsatisfiedLinkError}); the cause says why,
         * and the message what to do: install the package, name its folder when {@code -Djava.library.path}
         * replaced the JVM's default folders, or look at the error when the library is there and still does
         * not load.
         */
        LIBRARY_NOT_LOADABLE,
        /**
         * A UPS is there but cannot be used: its node opens and the library did not open it (the UPS did not
         * answer the discovery's queries, or the library did not take the one found), or opening the node
         * fails otherwise ({@code EIO}, {@code EBUSY}, ...). The message says more. The probe exits 4.
         */
        OPEN_FAILED,
        /** The message went out but no answer came within 400 ms. */
        NO_ANSWER,
        /** The UPS is present (the node still opens and is the one opened) but did not take the message. */
        WRITE_FAILED,
        /** The object was closed, before the call or while it ran (by another thread). */
        CLOSED,
        /**
         * The exchange's thread was interrupted (its interrupt status stays set): while the exchange waited
         * for the exchanges before it or before its write began (nothing was sent then), or while a native
         * call of it waited (the message was sent; no answer is given). The message says which. The object
         * stays usable. See {@link Ups#exchange(byte[])}.
         */
        INTERRUPTED,
        /**
         * The deadline of {@link Ups#exchange(byte[], java.time.Duration)} passed before the exchange's write
         * began, while it waited for the exchanges before it: nothing was sent. (A message that went out before
         * the deadline gets its answer or {@link #NO_ANSWER}, however late.)
         */
        DEADLINE
    }

    /** Why the UPS could not be reached; never null. */
    private final Reason reason;

    /**
     * Makes an exception.
     *
     * @param reason why the UPS could not be reached; not null
     * @param message what failed, possibly followed by the diagnosis lines
     */
    public UpsException(Reason reason, String message) {
        this(reason, message, null);
    }

    /**
     * Makes an exception with a cause.
     *
     * @param reason why the UPS could not be reached; not null
     * @param message what failed, possibly followed by the diagnosis lines
     * @param cause what the Java runtime threw, or null
     */
    public UpsException(Reason reason, String message, Throwable cause) {
        super(message, cause);
        if (reason == null)
            throw new NullPointerException("reason");
        this.reason = reason;
    }

    /**
     * Why the UPS could not be reached.
     *
     * @return the reason, never null
     */
    public Reason reason() {
        return reason;
    }

    /** The library could not be loaded: {@code UnsatisfiedLinkError}, or the failed class on a later use. */
    static UpsException libraryNotLoadable(LinkageError error) {
        return new UpsException(Reason.LIBRARY_NOT_LOADABLE, Diagnosis.libraryNotLoadable(error), error);
    }
}
