package com.norvia.usb;

import static java.nio.file.StandardWatchEventKinds.ENTRY_CREATE;
import static java.nio.file.StandardWatchEventKinds.ENTRY_DELETE;
import static java.nio.file.StandardWatchEventKinds.ENTRY_MODIFY;
import static java.nio.file.StandardWatchEventKinds.OVERFLOW;

import java.io.IOException;
import java.lang.System.Logger.Level;
import java.nio.file.ClosedWatchServiceException;
import java.nio.file.FileSystems;
import java.nio.file.NoSuchFileException;
import java.nio.file.NotDirectoryException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.WatchEvent;
import java.nio.file.WatchKey;
import java.nio.file.WatchService;
import java.util.concurrent.TimeUnit;
import java.util.function.BooleanSupplier;

/**
 * Word that a hiddev node came, went or changed, from the kernel's own notices (inotify, through Java's
 * {@link WatchService}): no timer runs, and the thread that takes the notices sleeps until the kernel has
 * one.
 *
 * <p>What is watched: {@code /dev/usb}, for nodes made, removed and changed (a node appears owned by root with
 * mode 0600 and udev gives it its group a moment later: the change of its attributes counts as news, since
 * only then can a service user open it). {@code /dev/usb} itself goes with its last node and comes with the
 * next one, so while it is not there {@code /dev} is watched for it instead, and only then: a watch on
 * {@code /dev} wakes for every device of the machine. {@code /dev} is watched before {@code /dev/usb} is
 * looked for, so that a folder made between the two is not missed. The kernel makes and removes the nodes
 * itself (devtmpfs), so the notices come also where no udev runs.
 *
 * <p>Each notice that may concern a hiddev node counts one more {@linkplain #generation() generation}; a
 * waiter reads the generation, looks (a discovery, an open), and when the look found nothing waits for the
 * generation to pass the one it read, so that a notice between its look and its wait is never lost. When no
 * notices can be had (no inotify), {@link #await} waits a fifth of a second instead, and says so once in the
 * log.
 */
final class NodeNotices {
    static final Path DEV = Paths.get("/dev");
    static final Path DEV_USB = Paths.get("/dev/usb");
    /** How long a wait lasts when no notices can be had: the poll of old. */
    static final long WITHOUT_NOTICES_MS = 200;
    private static final System.Logger LOG = System.getLogger("com.norvia.usb");

    private static final Object LOCK = new Object();
    /** One more for every notice that may concern a hiddev node; guarded by LOCK. */
    private static long generation;
    /** Whether the watching thread runs (notices can be had); guarded by LOCK. */
    private static boolean watching;
    private static boolean started;

    private NodeNotices() {
    }

    /** The number of notices so far; starts the watching thread on first use. */
    static long generation() {
        synchronized (LOCK) {
            startOnce();
            return generation;
        }
    }

    /**
     * Waits until a notice came after {@code seen} (a value of {@link #generation()}), at most
     * {@code timeoutNanos}, or until {@code ended} says so after a {@link #wakeWaiters()}; true once a notice
     * came. Without notices, waits the poll's time at most and answers true.
     */
    static boolean await(long seen, long timeoutNanos, BooleanSupplier ended) throws InterruptedException {
        long until = System.nanoTime() + timeoutNanos;
        synchronized (LOCK) {
            startOnce();
            if (!watching) {
                if (!ended.getAsBoolean())
                    TimeUnit.NANOSECONDS.timedWait(LOCK, Math.min(timeoutNanos,
                            TimeUnit.MILLISECONDS.toNanos(WITHOUT_NOTICES_MS)));
                return true;
            }
            while (generation == seen) {
                if (ended.getAsBoolean())
                    return false;
                long left = until - System.nanoTime();
                if (left <= 0)
                    return false;
                TimeUnit.NANOSECONDS.timedWait(LOCK, left);
            }
            return true;
        }
    }

    /** Wakes every waiter to ask its {@code ended} again (an object closed). */
    static void wakeWaiters() {
        synchronized (LOCK) {
            LOCK.notifyAll();
        }
    }

    /** Under LOCK. */
    private static void startOnce() {
        if (started)
            return;
        started = true;
        WatchService service;
        try {
            service = FileSystems.getDefault().newWatchService();
        } catch (IOException | UnsupportedOperationException noNotices) {
            LOG.log(Level.WARNING, "no notices of hiddev nodes ({0}): waits for a UPS look every {1} ms",
                    noNotices.toString(), WITHOUT_NOTICES_MS);
            return;
        }
        watching = true;
        Thread thread = new Thread(() -> watch(service), "com.norvia.usb node notices");
        thread.setDaemon(true);
        thread.start();
    }

    private static void notice() {
        synchronized (LOCK) {
            ++generation;
            LOCK.notifyAll();
        }
    }

    private static void stopWatching(Exception why) {
        LOG.log(Level.WARNING, "notices of hiddev nodes ended ({0}): waits for a UPS look every {1} ms",
                why.toString(), WITHOUT_NOTICES_MS);
        synchronized (LOCK) {
            watching = false;
            LOCK.notifyAll();
        }
    }

    /** The watching thread's body: sleeps in take() until the kernel has a notice. */
    private static void watch(WatchService service) {
        WatchKey devKey = null;
        WatchKey usbKey = null;
        try {
            while (true) {
                if (usbKey == null) {
                    if (devKey == null)
                        devKey = DEV.register(service, ENTRY_CREATE);
                    usbKey = registerDevUsb(service);
                    if (usbKey != null) {
                        devKey.cancel();  // /dev wakes for every device of the machine: only while needed
                        devKey = null;
                        notice();  // the folder is (back) there: its nodes may be new
                    }
                }
                WatchKey key = service.take();
                boolean news = false;
                for (WatchEvent<?> event : key.pollEvents()) {
                    if (event.kind() == OVERFLOW)
                        news = true;
                    else if (key == usbKey)
                        news |= event.context().toString().startsWith("hiddev");
                    else if (key == devKey)
                        news |= event.context().toString().equals("usb");
                }
                if (!key.reset()) {
                    if (key == usbKey) {
                        usbKey = null;  // /dev/usb went with its last node
                        news = true;
                    } else if (key == devKey) {
                        devKey = null;
                    }
                }
                if (news)
                    notice();
            }
        } catch (InterruptedException | ClosedWatchServiceException ended) {
            stopWatching(ended);
        } catch (IOException | RuntimeException failure) {
            stopWatching(failure);
        }
    }

    /** The watch of /dev/usb, or null while there is no such folder. */
    private static WatchKey registerDevUsb(WatchService service) throws IOException {
        try {
            return DEV_USB.register(service, ENTRY_CREATE, ENTRY_DELETE, ENTRY_MODIFY);
        } catch (NoSuchFileException | NotDirectoryException notThere) {
            return null;
        }
    }
}
