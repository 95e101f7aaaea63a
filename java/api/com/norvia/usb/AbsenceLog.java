package com.norvia.usb;

import com.norvia.usb.UpsException.Reason;

import java.lang.System.Logger.Level;
import java.time.Duration;

/**
 * The log records of one object's UPS while it is away, so that a program that reconnects again and again
 * meanwhile (a reconnect each round) logs one record when the UPS goes and one when it is back, however many
 * tries come between:
 * <ul>
 * <li>goes: {@code WARNING} "... is unplugged: ..." once the object finds it gone (logged by {@link Ups}, once
 *     per absence), or {@code INFO} "reconnecting ..." when a reconnect lets go of a UPS that was not known
 *     to be gone;
 * <li>tries: the first reconnect of an absence says at {@code DEBUG} that it waits, and its first failure
 *     why; a later try logs only when its reason changes: {@code WARNING} when the UPS is there but cannot be
 *     used ({@link Reason#NO_PERMISSION}, {@link Reason#OPEN_FAILED}, ...), {@code DEBUG} when it is away
 *     again ({@link Reason#NO_UPS});
 * <li>back: {@code INFO} "reconnected ...".
 * </ul>
 * Written by the object's reconnects, one at a time.
 */
final class AbsenceLog {
    private static final System.Logger LOG = System.getLogger("com.norvia.usb");
    /** The reason of this absence's last failed reconnect; null before its first, and once the UPS is back. */
    private volatile Reason lastFailure;
    /** Whether this absence's first reconnect said that it waits. */
    private volatile boolean waitLogged;

    /**
     * A reconnect begins.
     *
     * @param device the UPS
     * @param knownGone whether the object knew its UPS gone before (its unplug was logged then)
     * @param timeout how long the reconnect waits
     */
    void reconnectBegins(UpsDevice device, boolean knownGone, Duration timeout) {
        if (!knownGone) {
            lastFailure = null;
            waitLogged = true;
            LOG.log(Level.INFO, "reconnecting {0}: waiting {1} for the UPS", device, describe(timeout));
        } else if (!waitLogged) {
            waitLogged = true;
            LOG.log(Level.DEBUG, "reconnecting {0}: waiting {1} for the UPS", device, describe(timeout));
        }
    }

    /**
     * A reconnect gives up: the UPS was not back within its timeout.
     *
     * @param device the UPS
     * @param timeout how long it waited
     * @param reason the reason of its last look
     */
    void reconnectFailed(UpsDevice device, Duration timeout, Reason reason) {
        Reason before = lastFailure;
        lastFailure = reason;
        if (reason == before)
            return;
        Level level = before != null && reason != Reason.NO_UPS ? Level.WARNING : Level.DEBUG;
        LOG.log(level, "{0} did not come back within {1} ({2})", device, describeWithin(timeout), reason);
    }

    /**
     * A reconnect reopened the UPS: the absence is over.
     *
     * @param device the UPS, where it is now
     */
    void reconnected(UpsDevice device) {
        lastFailure = null;
        waitLogged = false;
        LOG.log(Level.INFO, "reconnected {0}", device);
    }

    /** A wait as the records say it: "up to 700 ms", or "as long as it takes" for one beyond 292 years. */
    static String describe(Duration timeout) {
        return isForever(timeout) ? "as long as it takes" : "up to " + timeout.toMillis() + " ms";
    }

    /** A wait that ended, as "700 ms". */
    static String describeWithin(Duration timeout) {
        return isForever(timeout) ? "no time limit" : timeout.toMillis() + " ms";
    }

    /** Whether the wait has no bound in practice: longer than System.nanoTime() can count (292 years). */
    static boolean isForever(Duration timeout) {
        return timeout.compareTo(Duration.ofNanos(Long.MAX_VALUE)) >= 0;
    }
}
