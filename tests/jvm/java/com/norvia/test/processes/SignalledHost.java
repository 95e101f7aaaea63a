package com.norvia.test.processes;

import com.norvia.components.PolybeamSlave.protocols.usb.NorviaUsb;
import com.norvia.components.PolybeamSlave.protocols.usb.UsbUps;
import com.norvia.test.emulator.UpsEmulator;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.BooleanSupplier;

/**
 * Child JVM of {@link SignalledExitTest}: a host that brings its devices into one state, says so, and
 * waits to be ended by a signal. Its one argument names the state:
 * <ul>
 * <li>{@code idle}: two objects open, each has exchanged one row; their passes wait for a write;
 * <li>{@code reading}: one object open; a thread calls readPolybeamRow over and over (no write, so each
 * call waits its whole 400 ms);
 * <li>{@code owed-answer}: one object open on a UPS that answers nothing; a thread writes over and over,
 * each write waiting for the answer owed to the one before;
 * <li>{@code mid-row}: the answer's first 40 bytes came, the rest never does: the pass waits for it;
 * <li>{@code eight-objects}: eight objects open on a UPS that answers nothing, each has written, and all
 * eight passes wait for their answers;
 * <li>{@code held-report}: a write is inside HIDIOCSREPORT, where the emulated UPS holds it for
 * {@value #HOLD_MS} ms;
 * <li>{@code held-report-openings}: one object idle, another's write inside HIDIOCSREPORT held for
 * {@value #LONG_HOLD_MS} ms (the kernel's longest), and {@value #HELD_BACK_OBJECTS} more objects opening, their
 * open(2) waiting behind the held write as the kernel's does;
 * <li>{@code foreign-held-report}: {@value #HELD_BACK_OBJECTS} objects open and idle, and a write that the
 * library does not know of (as another process's) held inside HIDIOCSREPORT for {@value #LONG_HOLD_MS} ms:
 * every close(2) of the node waits in the kernel for it.
 * </ul>
 * Prints "ready at MILLIS" (System.currentTimeMillis) once in the state; for {@code held-report} first
 * "write begun at MILLIS", taken before the write was called, so that its hold ends no earlier than
 * {@value #HOLD_MS} ms after it. A failed step prints "FAILED: ..." and exits with 3; a child never
 * signalled exits with 4 after {@value #UNSIGNALLED_LIMIT_MS} ms.
 */
public final class SignalledHost {
    static final long HOLD_MS = 4000;
    static final long LONG_HOLD_MS = 10000;
    /** The objects whose opening (held-report-openings) or close(2) (foreign-held-report) the kernel holds. */
    static final int HELD_BACK_OBJECTS = 3;
    private static final long PATIENCE_MS = 5000;
    /** Longer than the owed-answer bound of 1.5 s for each of the eight objects' writes. */
    private static final long EIGHT_WRITES_PATIENCE_MS = 20000;
    private static final long UNSIGNALLED_LIMIT_MS = 60000;
    private static final String NODE = UpsEmulator.HIDDEV0;

    private SignalledHost() {
    }

    private static void check(boolean condition, String step) {
        if (!condition) {
            System.out.println("FAILED: " + step);
            System.exit(3);
        }
    }

    private static void say(String line) {
        System.out.println(line);
        System.out.flush();
    }

    public static void main(String[] args) throws Exception {
        check(args.length == 1, "one argument: the state");
        UsbUps ups = new UsbUps();
        // Never closed: the emulator goes with the process.
        UpsEmulator emulator = new UpsEmulator().addNode(new UpsEmulator.Node());
        check(new NorviaUsb().enumPowerDevicesNative() == 1, "discovery of the emulated UPS");
        switch (args[0]) {
            case "idle":
                emulator.answerWithEcho(NODE);
                for (int i = 0; i < 2; ++i)
                    exchangeOneRow(ups, open(ups, "object " + i), (byte) (0x10 + i));
                break;
            case "reading":
                emulator.answerWithEcho(NODE);
                long reader = open(ups, "reader");
                exchangeOneRow(ups, reader, (byte) 0x20);
                Thread reading = startLooping("norvia-reader", () -> ups.readPolybeamRow(reader));
                check(waitUntilSleepingIn(reading, "readPolybeamRow"), "the thread waiting in readPolybeamRow");
                break;
            case "owed-answer":
                long writer = open(ups, "writer");
                AtomicInteger writes = new AtomicInteger();
                Thread writing = startLooping("norvia-writer", () -> {
                    if (ups.writeMultiByteMessage(writer, new byte[] {0x30}))
                        writes.incrementAndGet();
                });
                // The first write went out and got no answer; the next one waits for it.
                check(waitFor(() -> writes.get() >= 1, PATIENCE_MS), "the first write");
                check(waitUntilSleepingIn(writing, "writeMultiByteMessage"), "the write waiting in writeMultiByteMessage");
                check(emulator.ioctlCount(NODE, "HIDIOCSREPORT") == writes.get(),
                        "the waiting write sent nothing yet");
                break;
            case "mid-row":
                long handle = open(ups, "object");
                emulator.scriptAnswer(NODE, 0, new byte[40]);
                check(ups.writeSingleByteCommand(handle, (byte) 0x40), "write");
                check(emulator.waitForReads(NODE, 1, PATIENCE_MS), "the answer's first part read");
                check(emulator.waitForPollers(NODE, 1, PATIENCE_MS), "the pass waiting for the rest of the row");
                break;
            case "eight-objects":
                for (int i = 0; i < 8; ++i) {
                    long object = open(ups, "object " + i);
                    check(ups.writeSingleByteCommand(object, (byte) (0x50 + i)), "write of object " + i);
                }
                check(emulator.waitForPollers(NODE, 8, EIGHT_WRITES_PATIENCE_MS), "eight passes waiting for answers");
                break;
            case "held-report":
                emulator.answerWithEcho(NODE);
                long held = open(ups, "object");
                emulator.holdReports(NODE, HOLD_MS, 1);
                say("write begun at " + System.currentTimeMillis());
                Thread holding = new Thread(() -> ups.writeMultiByteMessage(held, new byte[] {0x60}), "norvia-held");
                holding.setDaemon(true);
                holding.start();
                check(emulator.waitForHeldReport(NODE, PATIENCE_MS), "the write held inside HIDIOCSREPORT");
                break;
            case "held-report-openings":
                long idle = open(ups, "idle");
                long heldWriter = open(ups, "writer");
                emulator.holdReports(NODE, LONG_HOLD_MS, 1);
                startOnce("norvia-held", () -> ups.writeMultiByteMessage(heldWriter, new byte[] {0x61}));
                check(emulator.waitForHeldReport(NODE, PATIENCE_MS), "the write held inside HIDIOCSREPORT");
                for (int i = 0; i < HELD_BACK_OBJECTS; ++i) {
                    long opening = ups.create("opening " + i, "key");
                    check(opening != 0, "create opening " + i);
                    startOnce("norvia-opening-" + i, () -> ups.openPowerDevice(opening));
                }
                check(emulator.waitForHeldBack(NODE, HELD_BACK_OBJECTS, PATIENCE_MS), "the openings waiting behind the held write");
                check(ups.isPowerDeviceOpen(idle), "the idle object open");
                break;
            case "foreign-held-report":
                for (int i = 0; i < HELD_BACK_OBJECTS; ++i)
                    open(ups, "idle " + i);
                emulator.holdReports(NODE, LONG_HOLD_MS, 1);
                check(emulator.sendForeignReport(NODE), "the foreign write");
                check(emulator.waitForHeldReport(NODE, PATIENCE_MS), "the foreign write held inside HIDIOCSREPORT");
                break;
            default:
                check(false, "a known state: " + args[0]);
        }
        say("ready at " + System.currentTimeMillis());
        Thread.sleep(UNSIGNALLED_LIMIT_MS);
        say("FAILED: never signalled");
        System.exit(4);
    }

    private static long open(UsbUps ups, String name) {
        long handle = ups.create(name, "key");
        check(handle != 0, "create " + name);
        check(ups.openPowerDevice(handle), "open " + name);
        return handle;
    }

    private static void exchangeOneRow(UsbUps ups, long handle, byte command) {
        check(ups.writeSingleByteCommand(handle, command), "write");
        ByteBuffer row = ups.readPolybeamRow(handle);
        check(row != null, "a row within 400 ms");
        byte[] bytes = new byte[64];
        row.get(0, bytes);
        check(Arrays.equals(UpsEmulator.echoRow(new byte[] {command}), bytes), "the echo row");
    }

    /** A daemon thread that runs the body once. */
    private static void startOnce(String name, Runnable body) {
        Thread thread = new Thread(body, name);
        thread.setDaemon(true);
        thread.start();
    }

    /** A daemon thread that runs the body until the process ends. */
    private static Thread startLooping(String name, Runnable body) {
        Thread thread = new Thread(() -> {
            for (;;)
                body.run();
        }, name);
        thread.setDaemon(true);
        thread.start();
        return thread;
    }

    private static boolean waitFor(BooleanSupplier condition, long timeoutMillis) throws InterruptedException {
        long deadline = System.nanoTime() + timeoutMillis * 1_000_000;
        while (!condition.getAsBoolean()) {
            if (System.nanoTime() > deadline)
                return false;
            Thread.sleep(1);
        }
        return true;
    }

    /**
     * True once the thread is inside the native method and asleep there (its kernel thread, found by the
     * name the JVM gives it, in state S): the wait a native makes for an event or an owed answer.
     */
    private static boolean waitUntilSleepingIn(Thread thread, String nativeMethod) throws Exception {
        Path[] task = new Path[1];
        check(waitFor(() -> (task[0] = kernelThreadNamed(thread.getName())) != null, PATIENCE_MS),
                "the kernel thread named " + thread.getName());
        return waitFor(() -> {
            StackTraceElement[] stack = thread.getStackTrace();
            boolean inNative = stack.length > 0 && stack[0].isNativeMethod()
                    && stack[0].getMethodName().equals(nativeMethod);
            return inNative && kernelState(task[0]) == 'S';
        }, PATIENCE_MS);
    }

    /** The thread's directory in /proc/self/task (the JVM names each kernel thread as its Java thread), or null. */
    private static Path kernelThreadNamed(String name) {
        try (DirectoryStream<Path> tasks = Files.newDirectoryStream(Path.of("/proc/self/task"))) {
            for (Path task : tasks) {
                try {
                    if (Files.readString(task.resolve("comm"), StandardCharsets.UTF_8).trim().equals(name))
                        return task;
                } catch (IOException ended) {
                    // a thread that ended meanwhile
                }
            }
        } catch (IOException e) {
            return null;
        }
        return null;
    }

    /** The state letter of /proc/.../stat: after the name in parentheses, which may hold anything. */
    private static char kernelState(Path task) {
        try {
            String stat = Files.readString(task.resolve("stat"), StandardCharsets.UTF_8);
            return stat.charAt(stat.lastIndexOf(')') + 2);
        } catch (IOException e) {
            return '?';
        }
    }
}
