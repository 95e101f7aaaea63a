package com.norvia.usb;

import com.norvia.usb.UpsException.Reason;

import java.nio.file.Path;
import java.util.concurrent.TimeUnit;
import java.util.function.BooleanSupplier;

/**
 * What an exchange that got no answer met at the device it wrote to: the device is gone, another device is
 * behind its node now, the device is there but refused the write, or it is there and did not answer. Judged
 * against the USB device that the object's open reached ({@link UsbAddress}: the kernel gives a device a new
 * device number each time it is plugged in), not against whatever the node shows now, so that an exchange
 * whose write failed on a UPS that was replugged meanwhile is told from one whose UPS is still the same.
 *
 * <p>The judgement, in this order:
 * <ol>
 * <li>the library's session found the device gone (the kernel failed a read or refused a write as it does for
 *     an unplugged device): {@link Kind#GONE} or {@link Kind#NEW_NODE}, by what the node shows now;
 * <li>the node is missing or opening it answers that its device is gone: {@link Kind#GONE};
 * <li>another USB device is behind the node: {@link Kind#NEW_NODE};
 * <li>the write was not taken: the node is looked at again for {@value #REFUSED_WRITE_LOOK_MS} ms (the kernel
 *     fails the calls of a device that is being unplugged a moment before it takes its node away), then
 *     {@link Kind#REFUSED};
 * <li>else {@link Kind#NO_ANSWER}.
 * </ol>
 * An interrupt of the judging thread ends the second look at once, with the judgement of the looks made so
 * far, and leaves the thread's interrupt status set. Looking opens the node once per look (see
 * {@link ProbedNode}); it sends nothing.
 */
final class ExchangeVerdict {
    /** What the exchange met. */
    enum Kind {
        /** The device is gone: its node is missing, or opening it answers that its device is gone. */
        GONE,
        /** Another USB device is behind the node: the UPS was unplugged and plugged in again. */
        NEW_NODE,
        /** The device is there, the one the open reached, but did not take the message. */
        REFUSED,
        /** The message went out, and the device is there, the one the open reached, but sent no answer. */
        NO_ANSWER
    }

    /** How long a refused write looks again for its node to go, and how often. */
    private static final long REFUSED_WRITE_LOOK_MS = 250;
    private static final long REFUSED_WRITE_LOOK_EVERY_MS = 10;

    private final Kind kind;
    private final Path node;

    private ExchangeVerdict(Kind kind, Path node) {
        this.kind = kind;
        this.node = node;
    }

    /**
     * Judges a failed exchange now.
     *
     * @param sessionSaysGone whether the library's session of the object found its device gone
     * @param node the node the exchange wrote to
     * @param atOpen the USB device that the object's open reached there; null when unknown (then only a gone
     *               node counts, not another device behind it)
     * @param sent whether the message went out (the read got no answer), rather than the write being refused
     * @return the verdict, never null
     */
    static ExchangeVerdict judge(BooleanSupplier sessionSaysGone, Path node, UsbAddress atOpen, boolean sent) {
        if (sessionSaysGone.getAsBoolean())
            return new ExchangeVerdict(ProbedNode.look(node).gone() ? Kind.GONE : Kind.NEW_NODE, node);
        long until = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(REFUSED_WRITE_LOOK_MS);
        while (true) {
            ProbedNode look = ProbedNode.look(node);
            if (look.gone())
                return new ExchangeVerdict(Kind.GONE, node);
            if (look.goneSince(atOpen))
                return new ExchangeVerdict(Kind.NEW_NODE, node);
            if (sent)
                return new ExchangeVerdict(Kind.NO_ANSWER, node);
            if (System.nanoTime() - until >= 0 || Thread.currentThread().isInterrupted())
                return new ExchangeVerdict(Kind.REFUSED, node);
            try {
                TimeUnit.MILLISECONDS.sleep(REFUSED_WRITE_LOOK_EVERY_MS);
            } catch (InterruptedException interrupt) {
                Thread.currentThread().interrupt();  // the caller answers INTERRUPTED
                return new ExchangeVerdict(Kind.REFUSED, node);
            }
        }
    }

    /**
     * Whether the UPS is gone from the object: {@link Kind#GONE} or {@link Kind#NEW_NODE}.
     *
     * @return true when the exchange is {@link Reason#UNPLUGGED}
     */
    boolean unplugged() {
        return kind == Kind.GONE || kind == Kind.NEW_NODE;
    }

    /**
     * The reason the exchange fails with, unless something else came first (a close, an interrupt).
     *
     * @return {@link Reason#UNPLUGGED}, {@link Reason#WRITE_FAILED} or {@link Reason#NO_ANSWER}
     */
    Reason reason() {
        return switch (kind) {
            case GONE, NEW_NODE -> Reason.UNPLUGGED;
            case REFUSED -> Reason.WRITE_FAILED;
            case NO_ANSWER -> Reason.NO_ANSWER;
        };
    }

    /**
     * What the node shows, for the message of an unplugged exchange: "/dev/usb/hiddev0 is gone", or that it
     * is a new node.
     *
     * @return the text, without full stop
     */
    String nodeNow() {
        return kind == Kind.GONE ? gone(node) : newNode(node);
    }

    /**
     * What an unplug left at a node, looked at now (opening it once): the node is gone, or it is a new one.
     *
     * @param node the node an object had opened
     * @return the text, as {@link #nodeNow()} gives it
     */
    static String afterUnplug(Path node) {
        return ProbedNode.look(node).gone() ? gone(node) : newNode(node);
    }

    private static String gone(Path node) {
        return node + " is gone";
    }

    private static String newNode(Path node) {
        return node + " is a new node (the UPS was unplugged and plugged in again)";
    }
}
