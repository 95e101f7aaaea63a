package com.norvia.usb;

import com.norvia.components.PolybeamSlave.protocols.usb.NorviaUsb;
import com.norvia.components.PolybeamSlave.protocols.usb.UsbUps;
import com.norvia.usb.UpsException.Reason;

import java.lang.System.Logger.Level;
import java.lang.ref.Cleaner;
import java.lang.ref.Reference;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.Arrays;
import java.util.List;
import java.util.Objects;
import java.util.Optional;
import java.util.stream.Collectors;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicReference;
import java.util.concurrent.locks.ReentrantLock;

/**
 * One open Norvia UPS: found by discovery, opened, exchanged with, closed. See the
 * {@linkplain com.norvia.usb package description} for an example.
 *
 * <h2>Opening</h2>
 * {@link #list()} runs a discovery (the library probes every hiddev node of {@code /dev/usb}, in the order
 * of their numbers) and gives every UPS found, with its node. {@link #openFirst()} opens the first UPS found,
 * {@link #open(String)} the one with that serial, at whichever node it is. When it cannot, the
 * {@link UpsException}'s {@linkplain UpsException#reason() reason} says why and its message ends with the
 * {@link Diagnosis} of the machine. Any number of objects may be open on the same UPS, and on several UPSes;
 * every one sees the answers to its own messages. At most {@value #MAX_OPEN} objects of this API
 * can be open at once in a process ({@link Reason#TOO_MANY_OPEN} beyond), and objects that the process
 * opens through the host classes directly count against the same limit of the library. An open can wait in
 * the kernel while a write of this process to the UPS waits there (the kernel waits up to 10 s for a device
 * that does not take a report).
 *
 * <h2>Exchanging</h2>
 * {@link #exchange(byte[])} sends a message and gives the answer's {@value #ANSWER_BYTES} data bytes, or
 * throws {@link Reason#NO_ANSWER} when none came within 400 ms. The exchanges of every object of this API on
 * one hiddev node run under that node's lock, one after the other (the kernel gives each of the node's
 * answers to every descriptor open on it, so two exchanges at once there could not tell theirs apart):
 * exchanges from many threads are safe. An exchange holds its node's lock while its write waits: for an
 * answer owed to an earlier message (up to 1.5 s after that message, see the library's description), for
 * the kernel, and for its own answer (at most 400 ms); exchanges of other threads on the same node wait that
 * long too. Exchanges on different nodes (different UPSes) run side by side, each one's answer read into its
 * own object, never through the library's shared row store.
 *
 * <p>One answer no record can place: an answer that comes later than 1.5 s after its message, after the next
 * message went out and before that one's own answer, is given as the next message's answer. A program that
 * starts each exchange as soon as the last one returns then gets, exchange after exchange, the previous
 * message's answer, for as long as each message goes out before the UPS has answered the one before it. To
 * end it, after an answer that is not its message's (the program's protocol has to tell, e.g. by a sequence
 * number that the UPS echoes), wait longer than the UPS takes to answer before the next exchange, and send
 * that message again: the answer it skipped is then dropped, and the exchanges after are in step. The UPS's
 * own input reports (status changes, timers) never reach an answer: the library skips their records
 * wherever they come, and no answer is lost to them.
 *
 * <h2>Interrupts and deadlines</h2>
 * An exchange whose thread is interrupted ends with {@link Reason#INTERRUPTED} and leaves the thread's
 * interrupt status set, so that {@code Future.cancel(true)} and {@code ExecutorService.shutdownNow()} end it.
 * An exchange that waits in the queue of its node's exchanges, or has not begun its write, ends at once
 * and sends nothing. A native call that runs is not cut short: the write's wait for an answer owed to an
 * earlier message (up to 1.5 s) or the read (at most 400 ms) ends first; after the write the exchange ends
 * without its read (the message was sent; the next exchange drops its answer), and an answer that the read
 * already gave is returned, since it is the exchange's own and whole, with the status still set. A
 * {@link #reconnect(Duration)} that is interrupted throws {@link InterruptedException}, as Java's blocking
 * methods do, and clears the status.
 *
 * <p>{@link #exchange(byte[], Duration)} bounds the exchange's waits: in the queue, and the write's wait for an
 * answer owed to an earlier message; when its deadline passes there it throws {@link Reason#DEADLINE} and has
 * sent nothing. Once the message is sent, the read waits at most until the deadline, and an answer that has
 * not come by then is {@link Reason#NO_ANSWER} (it comes late, and is dropped as any late answer is). The
 * kernel's own wait inside the report's ioctl (up to 10 s for a device that takes no report) cannot be cut
 * short.
 *
 * <h2>Unplugging</h2>
 * An exchange that fails while the UPS's device is gone (the kernel refused the write or failed the read as
 * it does for an unplugged device, or its node is missing, no longer opens, or has another USB device behind
 * it: a replug gives the UPS a new device number)
 * throws {@link Reason#UNPLUGGED}, and the object stays {@linkplain #isUnplugged() unplugged}: its exchanges
 * throw the same at once, until {@link #reconnect(Duration)} has found the UPS again and reopened it. The
 * node is judged against the one the exchange wrote to: an exchange whose write failed on the old node is
 * {@code UNPLUGGED} also when another thread's reconnect has reopened the object on a new node meanwhile
 * (the object then stays reconnected). A reconnect reuses the object's native device object; the library
 * never frees one, so a service that reconnects for months makes no more of them
 * ({@link #nativeObjectsMade()}).
 *
 * <h2>Closing</h2>
 * {@link #close()} takes no lock of the API and returns within about 2 s from any thread, also while another
 * thread's exchange waits (that exchange then throws {@link Reason#CLOSED}). At the JVM's exit the library
 * closes what is still open by itself. An object that the program drops without closing it is closed for it
 * once the garbage collector finds it unreachable, on a thread of the API, which logs a {@code WARNING}
 * naming the UPS: until then it keeps its place among the {@value #MAX_OPEN}, so close every object.
 *
 * <h2>Logging</h2>
 * The API logs its own events through {@link System.Logger} under the name {@code "com.norvia.usb"}: opens
 * and closes ({@code DEBUG}), failed opens and exchanges without answer ({@code DEBUG}), an unplug noticed
 * ({@code WARNING}), a reconnect that reopened the UPS ({@code INFO}), an object closed because the program
 * dropped it unclosed ({@code WARNING}). While an object's UPS is away, the object logs one record when the
 * UPS goes (the unplug noticed, or {@code INFO} "reconnecting ..." when a reconnect lets go of a UPS not known
 * to be gone) and one when it is back ({@code INFO} "reconnected ..."), however many reconnects the program
 * tries meanwhile: the tries log at {@code DEBUG} only the first wait and the first failure of the absence and
 * each change of the reason they fail with, and at {@code WARNING} a change to a UPS that is there but cannot
 * be used ({@code NO_PERMISSION}, {@code OPEN_FAILED}, ...). A wait beyond 292 years
 * ({@link java.time.temporal.ChronoUnit#FOREVER}) is logged as "as long as it takes".
 * The library's own log lines are not shown.
 */
public final class Ups implements AutoCloseable {
    /** How many objects of this API can be open at once in a process: the library's task pool has 16 threads. */
    public static final int MAX_OPEN = 16;
    /** The longest message, in bytes. */
    public static final int MAX_MESSAGE_BYTES = 63;
    /** The length of an answer, in bytes: the data bytes of the UPS's answer row. */
    public static final int ANSWER_BYTES = 63;

    /** The length of the row that an answer is read from: the read report ID, then the answer's bytes. */
    private static final int ROW_BYTES = ANSWER_BYTES + 1;
    /**
     * How often an open runs its discovery again when the node it found had another USB device behind it by
     * the time it opened (the UPS was unplugged and plugged in again between the two).
     */
    private static final int OPEN_ATTEMPTS = 3;
    /** How long a reconnect waits at most before it looks again at a UPS that is there but failed to open. */
    private static final long OPEN_FAILED_LOOK_AGAIN_MS = 1000;
    private static final System.Logger LOG = System.getLogger("com.norvia.usb");
    /** Closes the objects that the program dropped without closing them. */
    private static final Cleaner CLEANER = Cleaner.create(action -> {
        Thread thread = new Thread(action, "com.norvia.usb cleaner");
        thread.setDaemon(true);
        return thread;
    });

    private final UsbUps host;
    private final long handle;
    /** What closing needs, apart from this object, so that the cleaner can close it once it is dropped. */
    private final Resource resource;
    private final Cleaner.Cleanable cleanable;
    private final Holds holds;
    private final AtomicBoolean closed;
    private final AtomicBoolean reconnecting = new AtomicBoolean();
    /** The records of this object's UPS while it is away: written by its reconnects, one at a time. */
    private final AbsenceLog absence = new AbsenceLog();
    /** The serial that a reconnect looks for; null: the first UPS found. */
    private final String wantedSerial;

    /** What an open found: the UPS, and the USB address of the device the library opened (null if unknown). */
    private record Opened(UpsDevice device, UsbAddress address) {
    }

    /**
     * What an object is open on, and whether it has lost it. Replaced whole, never changed: an exchange keeps
     * the one it wrote under and tells from it whether a reconnect or another exchange came between.
     */
    private record Link(Opened opened, boolean unplugged) {
        Link lost() {
            return new Link(opened, true);
        }
    }

    /**
     * An object's native device, its holds, whether it is closed, and what it was last opened on: all that
     * closing needs. It never refers to its Ups, so that a Ups the program dropped becomes unreachable and the
     * cleaner closes it.
     */
    private static final class Resource implements Runnable {
        final UsbUps host;
        final long handle;
        final Holds holds = new Holds();
        final AtomicBoolean closed = new AtomicBoolean();
        final AtomicReference<Link> link;

        Resource(UsbUps host, long handle, Opened opened) {
            this.host = host;
            this.handle = handle;
            link = new AtomicReference<>(new Link(opened, false));
        }

        /** Closes the native device and gives back the object's place; true for the one call that did. */
        boolean close() {
            if (!closed.compareAndSet(false, true))
                return false;
            host.closePowerDevice(handle);
            OpenObjects.release();
            NodeNotices.wakeWaiters();  // a reconnect or a wait for the unplug of this object ends
            letGo();
            return true;
        }

        /** Lets go of one hold; the last one gives the native object back to the pool. */
        void letGo() {
            if (holds.letGo())
                NativeObjectPool.giveBack(handle);
        }

        /** The cleaner's action: runs once, after close() (then it does nothing) or for a dropped object. */
        @Override
        public void run() {
            if (close())
                LOG.log(Level.WARNING, "{0} was not closed: the API closed it once the program had dropped it"
                        + " (close every Ups when done with it, with try-with-resources)",
                        link.get().opened().device());
        }
    }

    /** The native object that an open uses: one the caller owns, or one taken from the pool when needed. */
    private static final class Slot {
        long handle;

        Slot(long handle) {
            this.handle = handle;
        }
    }

    private Ups(UsbUps host, long handle, Opened opened, String wantedSerial) {
        this.host = host;
        this.handle = handle;
        this.wantedSerial = wantedSerial;
        resource = new Resource(host, handle, opened);
        holds = resource.holds;
        closed = resource.closed;
        cleanable = CLEANER.register(this, resource);
    }

    /**
     * Every UPS that one discovery finds now, in the order of its node's number ({@code hiddev2} before
     * {@code hiddev10}): as many as there are (the host classes' discovery gives at most five). Finding a UPS
     * opens its node for a moment, to ask its IDs and serial; nothing is sent to it. UPSes that give the same
     * serial are each listed, with their own nodes. Blocks for the discovery (a few milliseconds per node).
     *
     * @return the UPSes found, possibly none; a list that nothing else uses
     * @throws UpsException {@link Reason#LIBRARY_NOT_LOADABLE}
     */
    public static List<UpsDevice> list() throws UpsException {
        return Discovery.run().stream().map(Discovery.Found::device).collect(Collectors.toList());
    }

    /**
     * Finds the UPS and opens it: runs one discovery, then opens the first UPS found (the one at the
     * lowest-numbered node). Blocks for the discovery and the open (a few milliseconds on a present UPS; see
     * the class description for what can make an open wait). A {@link #reconnect(Duration)} of the object
     * looks for the same UPS by its serial, wherever it comes back; when the UPS gave no serial
     * ({@code "Unknown"}), it opens the first UPS found then.
     *
     * @return the open UPS; close it when done
     * @throws UpsException {@link Reason#NO_UPS}, {@link Reason#OTHER_VENDOR}, {@link Reason#NO_PERMISSION} or
     *         {@link Reason#OPEN_FAILED}, as {@link NodeVerdict} decides (the message begins with its headline
     *         and ends with the diagnosis of the machine),
     *         {@link Reason#TOO_MANY_OPEN} when {@value #MAX_OPEN} objects of this API are open already, and
     *         {@link Reason#LIBRARY_NOT_LOADABLE}
     */
    public static Ups openFirst() throws UpsException {
        return open(null, "no UPS opened");
    }

    /**
     * Finds the UPS with this serial and opens it: runs one discovery, then opens the UPS found with exactly
     * this serial text, at whichever node it is. A {@link #reconnect(Duration)} of the object opens only a UPS
     * with this serial, wherever it comes back.
     *
     * <p>Two UPSes that give the same serial cannot be told apart by it: this opens the one at the
     * lowest-numbered node, and a reconnect takes whichever of them it finds first in the same order.
     * {@link #list()} shows both, with their nodes.
     *
     * @param serial the serial text, as {@link UpsDevice#serial()} gives it (not {@code "Unknown"}, which
     *               names no UPS)
     * @return the open UPS; close it when done
     * @throws UpsException {@link Reason#NO_UPS} when no UPS with this serial is found (the message names the
     *         UPSes found, and ends with the diagnosis of the machine), and the reasons of {@link #openFirst()}
     * @throws IllegalArgumentException when the serial is {@code "Unknown"} or empty
     * @throws NullPointerException when the serial is null
     */
    public static Ups open(String serial) throws UpsException {
        Objects.requireNonNull(serial, "serial");
        if (serial.isEmpty() || serial.equals(UpsDevice.UNKNOWN_SERIAL))
            throw new IllegalArgumentException("\"" + serial + "\" names no UPS: a UPS without a serial is opened"
                    + " by openFirst()");
        return open(serial, "no UPS " + serial + " opened");
    }

    private static Ups open(String serial, String notOpened) throws UpsException {
        try {
            UsbUps host = Library.host();
            if (!OpenObjects.reserve())
                throw new UpsException(Reason.TOO_MANY_OPEN, MAX_OPEN + " objects of this API are open already in"
                        + " this process, as many as the library's task pool has threads: close one first.");
            Slot slot = new Slot(0);
            try {
                Opened opened = discoverAndOpen(host, slot, serial);
                String wanted = serial != null ? serial : opened.device().hasSerial() ? opened.device().serial() : null;
                Ups ups = new Ups(host, slot.handle, opened, wanted);
                NodeNotices.generation();  // the notices run from the first open on, ready for a reconnect
                ups.logOpened();
                return ups;
            } catch (UpsException | RuntimeException | Error failure) {
                OpenObjects.release();
                if (slot.handle != 0)
                    NativeObjectPool.giveBack(slot.handle);
                throw failure;
            }
        } catch (UpsException failure) {
            LOG.log(Level.DEBUG, "{0} ({1}): {2}", notOpened, failure.reason(), failure.getMessage());
            throw failure;
        }
    }

    private void logOpened() {
        UpsDevice device = device();
        LOG.log(Level.DEBUG, () -> String.format("opened %s: vendor 0x%04x, product 0x%04x", device,
                device.vendorId(), device.productId()));
    }

    /** The first UPS found with the serial (null: the first of all), or null. */
    private static Discovery.Found pick(List<Discovery.Found> found, String serial) {
        for (Discovery.Found ups : found)
            if (serial == null || ups.device().serial().equals(serial))
                return ups;
        return null;
    }

    /**
     * Discovers the UPSes and opens the wanted one (the serial's, or the first when it is null) on the slot's
     * native object (taking one from the pool into the slot when it has none), at the node where the
     * discovery found it. An open that reaches another USB device than the one found there (the UPS was
     * replugged meanwhile) is closed again and the discovery run anew. Throws the reason why not, with the
     * diagnosis.
     */
    private static Opened discoverAndOpen(UsbUps host, Slot slot, String serial) throws UpsException {
        List<Discovery.Found> found = List.of();
        Discovery.Found target = null;
        for (int attempt = 0; attempt < OPEN_ATTEMPTS; ++attempt) {
            found = Discovery.run();
            target = pick(found, serial);
            if (target == null)
                break;
            UpsDevice device = target.device();
            if (slot.handle == 0)
                slot.handle = NativeObjectPool.take(host, device.pathText(), device.serial());
            if (!DeviceNatives.openAt(slot.handle, device.node().toString()))
                break;
            UsbAddress reached = UsbAddress.ofPacked(DeviceNatives.usbAddress(slot.handle));
            if (target.address() == null || reached == null || target.address().equals(reached))
                return new Opened(new UpsDevice(device.node(), device.pathText(), device.serial(),
                        host.getVendorID(slot.handle) & 0xFFFF, host.getProductID(slot.handle) & 0xFFFF), reached);
            host.closePowerDevice(slot.handle);
            target = null;
        }
        if (target == null && serial != null && !found.isEmpty())
            throw withDiagnosis(Reason.NO_UPS, "No UPS with the serial " + serial + " found; the UPSes found: "
                    + found.stream().map(ups -> ups.device().serial() + " at " + ups.device().node())
                            .collect(Collectors.joining(", ")) + ".");
        NodeVerdict verdict = target != null ? NodeVerdict.look(target.device().node(), true)
                : NodeVerdict.lookAtEveryNode();
        String what = verdict.headline();
        if (target != null && verdict.reason() == Reason.OPEN_FAILED)
            what += " (Objects that this process opened through the host classes directly count against the"
                    + " library's limit of " + MAX_OPEN + " open objects too.)";
        throw withDiagnosis(verdict.reason(), what);
    }

    private static UpsException withDiagnosis(Reason reason, String what) {
        return new UpsException(reason, what + "\nWhat this machine shows:\n" + String.join("\n", Diagnosis.lines()));
    }

    /**
     * The UPS as found and opened, by {@link #openFirst()} or by the last successful
     * {@link #reconnect(Duration)}.
     *
     * @return the device record, never null
     */
    public UpsDevice device() {
        return resource.link.get().opened().device();
    }

    /**
     * Whether this object is open: true from {@link #openFirst()} until {@link #close()}, also while it is
     * unplugged.
     *
     * @return false once closed
     */
    public boolean isOpen() {
        return !closed.get();
    }

    /**
     * Whether this object has lost its UPS: true once an exchange found the UPS's node gone, and while a
     * {@link #reconnect(Duration)} runs or after one that failed; false again after a successful reconnect.
     * While true, exchanges throw {@link Reason#UNPLUGGED} without reaching the library.
     *
     * @return true while the object has no UPS to talk to
     */
    public boolean isUnplugged() {
        return resource.link.get().unplugged();
    }

    /**
     * Sends a message and waits for its answer. Blocks while another exchange of the process runs, then for
     * the write (see the class description) and at most 400 ms for the answer.
     *
     * @param message 1 to {@value #MAX_MESSAGE_BYTES} bytes, sent as one output report; copied at once, the
     *                array may be reused when this returns
     * @return the answer's {@value #ANSWER_BYTES} data bytes, a new array that nothing else uses; after an
     *         answer later than 1.5 s, possibly the previous message's (see the class description)
     * @throws UpsException {@link Reason#NO_ANSWER} when no answer came within 400 ms, {@link Reason#UNPLUGGED},
     *         {@link Reason#WRITE_FAILED} when the UPS is present but did not take the message,
     *         {@link Reason#CLOSED} when this object is closed or was closed meanwhile,
     *         {@link Reason#INTERRUPTED} when the thread was interrupted before or during the exchange (see
     *         the class description; the interrupt status stays set)
     * @throws IllegalArgumentException when the message is empty or longer than {@value #MAX_MESSAGE_BYTES} bytes
     * @throws NullPointerException when the message is null
     */
    public byte[] exchange(byte[] message) throws UpsException {
        return exchange(message, Deadline.NONE);
    }

    /**
     * Sends a message and waits for its answer, as {@link #exchange(byte[])} does, but within the deadline: an
     * exchange still waiting for the exchanges before it, or whose write still waits for the answer owed to
     * an earlier message, when the deadline passes ends then and sends nothing ({@link Reason#DEADLINE}).
     * Once the message is sent, the read waits at most until the deadline (and never more than 400 ms), and
     * no answer by then is {@link Reason#NO_ANSWER}. The kernel's own wait inside the report's ioctl cannot
     * be cut short: for a device that takes no report it lasts up to 10 s past the deadline. So the outcome
     * tells the two cases apart: {@link Reason#DEADLINE} when nothing was sent, the answer or
     * {@link Reason#NO_ANSWER} (and the other reasons) when the message went out.
     *
     * @param message 1 to {@value #MAX_MESSAGE_BYTES} bytes, as for {@link #exchange(byte[])}
     * @param deadline how long from now the exchange may take (the kernel's wait aside); zero has passed at
     *                 once (nothing is sent), and
     *                 any longer one up to {@link java.time.temporal.ChronoUnit#FOREVER} is taken as it is
     * @return the answer's {@value #ANSWER_BYTES} data bytes, a new array that nothing else uses
     * @throws UpsException {@link Reason#DEADLINE} when the deadline passed before the message was sent,
     *         {@link Reason#NO_ANSWER} when it passed (or 400 ms did) before the answer came, else as
     *         {@link #exchange(byte[])} does
     * @throws IllegalArgumentException when the message is empty or longer than {@value #MAX_MESSAGE_BYTES}
     *         bytes, or the deadline is negative
     * @throws NullPointerException when the message or the deadline is null
     */
    public byte[] exchange(byte[] message, Duration deadline) throws UpsException {
        return exchange(message, Deadline.after(deadline));
    }

    private byte[] exchange(byte[] message, Deadline deadline) throws UpsException {
        Objects.requireNonNull(message, "message");
        if (message.length < 1 || message.length > MAX_MESSAGE_BYTES)
            throw new IllegalArgumentException("a message has 1 to " + MAX_MESSAGE_BYTES + " bytes, not "
                    + message.length);
        return exchangeCopy(message.clone(), deadline);
    }

    /**
     * Sends a one-byte command and waits for its answer, as {@link #exchange(byte[])} does.
     *
     * @param command the byte to send
     * @return the answer's {@value #ANSWER_BYTES} data bytes, a new array
     * @throws UpsException as {@link #exchange(byte[])} does
     */
    public byte[] exchange(byte command) throws UpsException {
        return exchangeCopy(new byte[] {command}, Deadline.NONE);
    }

    /**
     * Sends a one-byte command and waits for its answer, its write begun only before the deadline, as
     * {@link #exchange(byte[], Duration)} does.
     *
     * @param command the byte to send
     * @param deadline how long from now the write may begin
     * @return the answer's {@value #ANSWER_BYTES} data bytes, a new array
     * @throws UpsException as {@link #exchange(byte[], Duration)} does
     * @throws IllegalArgumentException when the deadline is negative
     * @throws NullPointerException when the deadline is null
     */
    public byte[] exchange(byte command, Duration deadline) throws UpsException {
        Deadline bound = Deadline.after(deadline);
        return exchangeCopy(new byte[] {command}, bound);
    }

    /** When an exchange must have begun its write: the call's System.nanoTime() and how long it may take. */
    private record Deadline(long start, long nanos, long millis) {
        static final Deadline NONE = new Deadline(0, Long.MAX_VALUE, Long.MAX_VALUE);

        static Deadline after(Duration deadline) {
            Objects.requireNonNull(deadline, "deadline");
            if (deadline.isNegative())
                throw new IllegalArgumentException("negative deadline " + deadline);
            long nanos = saturatedNanos(deadline);
            return nanos == Long.MAX_VALUE ? NONE : new Deadline(System.nanoTime(), nanos, deadline.toMillis());
        }

        boolean bounded() {
            return this != NONE;
        }

        long leftNanos() {
            return nanos - (System.nanoTime() - start);
        }

        /** What is left, in whole milliseconds rounded up; 0 once it has passed. */
        long leftMillis() {
            long left = leftNanos();
            return left <= 0 ? 0 : (left + 999_999) / 1_000_000;
        }
    }

    /**
     * One exchange of a message that nothing else uses: without a deadline through the API's own natives;
     * with one, through those that bound the write's wait for its turn and the read by what is left of it.
     */
    private byte[] exchangeCopy(byte[] message, Deadline deadline) throws UpsException {
        if (!holds.take())
            throw closedException();
        try {
            if (closed.get())
                throw closedException();
            if (resource.link.get().unplugged())
                throw unpluggedAlready();
            ReentrantLock queue = enterQueue(deadline);
            Link mine;
            boolean sent;
            boolean readSkipped = false;
            byte[] answer = null;
            try {
                if (Thread.currentThread().isInterrupted())
                    throw interrupted("before its message was sent; nothing was sent");
                if (deadline.bounded() && deadline.leftNanos() <= 0)
                    throw deadlinePassed(deadline, "before its write began");
                mine = resource.link.get();  // what the write goes to
                if (mine.unplugged())
                    throw unpluggedAlready();
                if (deadline.bounded()) {
                    int written = ExchangeNatives.write(handle, message, deadline.leftMillis());
                    if (written == ExchangeNatives.DEADLINE_PASSED)
                        throw deadlinePassed(deadline, "while its write waited for the answer owed to an earlier"
                                + " message");
                    sent = written == ExchangeNatives.SENT;
                } else {
                    sent = DeviceNatives.writeMultiByteMessage(handle, message);
                }
                readSkipped = sent && Thread.currentThread().isInterrupted();
                if (sent && !readSkipped) {
                    byte[] row = new byte[ROW_BYTES];
                    // This object's own row, never another node's.
                    boolean read = deadline.bounded() ? ExchangeNatives.read(handle, row, deadline.leftMillis())
                            : DeviceNatives.readPolybeamRow(handle, row);
                    if (read)
                        answer = Arrays.copyOfRange(row, 1, ROW_BYTES);
                }
            } finally {
                queue.unlock();
            }
            if (answer != null)
                return answer;  // its own and whole, also when an interrupt came while the read waited
            throw failedExchange(mine, sent, readSkipped);
        } finally {
            resource.letGo();
            Reference.reachabilityFence(this);  // not dropped while its own call runs
        }
    }

    /**
     * Takes the place of this exchange in the queue of the exchanges on the object's node, and answers that
     * queue's lock, held; an interrupt ends the wait, and so does the deadline. When a reconnect moved the
     * object to another node meanwhile, the exchange queues there instead.
     */
    private ReentrantLock enterQueue(Deadline deadline) throws UpsException {
        while (true) {
            Path node = resource.link.get().opened().device().node();
            ReentrantLock queue = NodeLocks.of(node);
            try {
                if (!deadline.bounded())
                    queue.lockInterruptibly();
                else if (!queue.tryLock(Math.max(0, deadline.leftNanos()), TimeUnit.NANOSECONDS))
                    throw deadlinePassed(deadline, "while it waited for the exchanges before it");
            } catch (InterruptedException interrupt) {
                Thread.currentThread().interrupt();  // the caller's status stays set
                throw interrupted("while it waited for the exchanges before it; nothing was sent");
            }
            if (resource.link.get().opened().device().node().equals(node))
                return queue;
            queue.unlock();
        }
    }

    /**
     * Why an exchange got no answer: closed, unplugged, interrupted, not taken, or no answer in time. A
     * skipped read (an interrupt came while the write waited) needs no look at the node: the write went out.
     * Otherwise {@link ExchangeVerdict} judges the device this exchange wrote to ({@code mine}); a change of
     * the object's link since (a reconnect, or another exchange that found the node gone) counts as
     * unplugged as well, before the look and after it.
     */
    private UpsException failedExchange(Link mine, boolean sent, boolean readSkipped) {
        if (closed.get())
            return closedException();
        UpsDevice device = mine.opened().device();
        if (readSkipped)
            return interrupted("while its write waited; the message was sent, and the next exchange drops its"
                    + " answer");
        if (resource.link.get() != mine)
            return unpluggedMeanwhile();
        LOG.log(Level.DEBUG, "exchange with {0} failed ({1}): looking at {2}", device,
                sent ? "no answer within 400 ms" : "the write was not taken", device.node());
        ExchangeVerdict verdict = ExchangeVerdict.judge(() -> DeviceNatives.deviceGone(handle), device.node(),
                mine.opened().address(), sent);
        if (closed.get())
            return closedException();
        if (verdict.unplugged()) {
            if (resource.link.compareAndSet(mine, mine.lost()))
                LOG.log(Level.WARNING, "{0} is unplugged: {1}", device, verdict.nodeNow());
            return withDiagnosis(Reason.UNPLUGGED, device + " is unplugged: " + verdict.nodeNow()
                    + "; reconnect() opens it once it is back.");
        }
        if (resource.link.get() != mine)
            return unpluggedMeanwhile();
        if (Thread.currentThread().isInterrupted())
            return interrupted(sent ? "while its read waited; no answer came" : "while it wrote; the UPS did not"
                    + " take the message");
        if (verdict.reason() == Reason.WRITE_FAILED)
            return withDiagnosis(Reason.WRITE_FAILED, device + " did not take the message, though "
                    + device.node() + " is still there.");
        LOG.log(Level.DEBUG, "no answer from {0} within 400 ms", device);
        return new UpsException(Reason.NO_ANSWER, "no answer from " + device + " within 400 ms");
    }

    private UpsException unpluggedAlready() {
        return new UpsException(Reason.UNPLUGGED, device() + " is unplugged: reconnect() waits for it to come"
                + " back.");
    }

    /** The object lost the node this exchange wrote to while the exchange ran: a reconnect, or another exchange. */
    private UpsException unpluggedMeanwhile() {
        return new UpsException(Reason.UNPLUGGED, device() + " is unplugged: a reconnect runs, or another exchange"
                + " found its node gone.");
    }

    /** An exchange whose deadline passed before its write began; the text says where it was. */
    private UpsException deadlinePassed(Deadline deadline, String where) {
        LOG.log(Level.DEBUG, "exchange with {0}: its deadline of {1} ms passed {2}", device(), deadline.millis(),
                where);
        return new UpsException(Reason.DEADLINE, device() + ": the exchange's deadline of " + deadline.millis()
                + " ms passed " + where + "; nothing was sent");
    }

    /** An exchange that its thread's interrupt ended; the text says when. */
    private UpsException interrupted(String when) {
        LOG.log(Level.DEBUG, "exchange with {0} interrupted {1}", device(), when);
        return new UpsException(Reason.INTERRUPTED, device() + ": the exchange was interrupted " + when);
    }

    private UpsException closedException() {
        return new UpsException(Reason.CLOSED, device() + ": this object is closed");
    }

    /**
     * Closes the UPS and opens it again once it is back: closes the native device, then looks for the UPS
     * (a discovery) at once and again each time the kernel tells of a hiddev node that came, went or changed
     * (no timer: see {@link #awaitPlugged(String, Duration)}), until it opens or the timeout has passed; a UPS
     * that is there but failed to open ({@link Reason#OPEN_FAILED}) is looked at again after a second at the
     * latest, since a device can recover without any change of its node.
     * Reopens on this object's own native device object: no new one is made. Runs no lock of the API while it
     * waits, so exchanges of other objects go on; exchanges of this object throw {@link Reason#UNPLUGGED}
     * meanwhile. The UPS looked for is the one with the object's serial, at whichever node it comes back
     * ({@link #device()} then names the node); an object that {@link #openFirst()} opened on a UPS without
     * a serial opens the first UPS found. A {@link #close()} from another thread ends the wait. One reconnect
     * at a time per object.
     *
     * <p>An open can wait in the kernel while a write of this process to the UPS waits there (up to 10 s for a
     * device that does not take a report), so a reconnect can return that much after its timeout.
     *
     * @param timeout how long to wait for the UPS to come back; zero (or less than one look takes) looks once;
     *                any longer one up to {@link java.time.temporal.ChronoUnit#FOREVER} is taken as it is
     * @throws UpsException with the reason of the last look when the UPS was not back in time (for example
     *         {@link Reason#NO_UPS} while nothing is attached, {@link Reason#NO_PERMISSION} when the UPS came
     *         back but its new node does not let this process in); {@link Reason#CLOSED} when this object is
     *         or was closed meanwhile; the object stays {@linkplain #isUnplugged() unplugged} then
     * @throws InterruptedException when the thread was interrupted before the reconnect began (nothing is
     *         closed then), while it waited between two looks or during a look that did not find the UPS; the
     *         interrupt status is cleared, as Java's blocking methods do, and the object stays
     *         {@linkplain #isUnplugged() unplugged} until a later reconnect. A look that reopened the UPS makes
     *         the reconnect return normally, the status still set
     * @throws IllegalStateException when another reconnect of this object runs
     * @throws IllegalArgumentException when the timeout is negative
     */
    public void reconnect(Duration timeout) throws UpsException, InterruptedException {
        long timeoutNanos = timeoutNanos(timeout);
        if (Thread.interrupted())
            throw new InterruptedException("the reconnect of " + device() + " was interrupted before it began;"
                    + " nothing was closed");
        long start = System.nanoTime();
        if (!holds.take())
            throw closedException();
        if (!reconnecting.compareAndSet(false, true)) {
            resource.letGo();
            throw new IllegalStateException("another reconnect of this object runs");
        }
        try {
            if (closed.get())
                throw closedException();
            boolean knownGone = resource.link.getAndUpdate(Link::lost).unplugged();
            host.closePowerDevice(handle);
            absence.reconnectBegins(device(), knownGone, timeout);
            waitAndReopen(timeout, timeoutNanos, start);
        } finally {
            reconnecting.set(false);
            resource.letGo();
            Reference.reachabilityFence(this);
        }
    }

    private void waitAndReopen(Duration timeout, long timeoutNanos, long start)
            throws UpsException, InterruptedException {
        Slot own = new Slot(handle);
        while (true) {
            long seen = NodeNotices.generation();  // read before the look: a notice during it is not lost
            Opened now = null;
            UpsException failure = null;
            try {
                now = discoverAndOpen(host, own, wantedSerial);
            } catch (UpsException notYet) {
                if (notYet.reason() == Reason.LIBRARY_NOT_LOADABLE)
                    throw notYet;
                failure = notYet;
            }
            if (closed.get()) {
                host.closePowerDevice(handle);  // a close came while this opened: it stays closed
                throw closedException();
            }
            if (now != null) {
                resource.link.set(new Link(now, false));
                absence.reconnected(now.device());
                return;
            }
            if (Thread.interrupted())
                throw interruptedReconnect();
            long left = timeoutNanos - (System.nanoTime() - start);
            if (left <= 0) {
                absence.reconnectFailed(device(), timeout, failure.reason());
                throw new UpsException(failure.reason(), "the UPS did not come back within "
                        + AbsenceLog.describeWithin(timeout) + ". " + failure.getMessage());
            }
            // A UPS that is there but could not be used (OPEN_FAILED: a busy or failing device) can become
            // usable without any change of its node: it is looked at again after a second at the latest.
            long wait = failure.reason() == Reason.OPEN_FAILED
                    ? Math.min(left, TimeUnit.MILLISECONDS.toNanos(OPEN_FAILED_LOOK_AGAIN_MS)) : left;
            try {
                NodeNotices.await(seen, wait, closed::get);
            } catch (InterruptedException interrupt) {
                throw interruptedReconnect();
            }
            if (closed.get())
                throw closedException();
        }
    }

    /**
     * Waits for a UPS to be there: looks (a discovery) at once, and again each time the kernel tells of a
     * hiddev node that came, went or changed, until one is found or the timeout has passed. No timer runs
     * meanwhile: the notices are the kernel's own (inotify on {@code /dev/usb}, and on {@code /dev} while
     * {@code /dev/usb} is not there, since it goes with its last node), so they come whether or not udev
     * runs, and a node that udev gives its group or mode after it appeared counts again, since only then can
     * a service user open it. A UPS that is found was opened for a moment by the discovery, so it is usable
     * unless opening it for an exchange is refused otherwise. On a system that gives no such notices, it
     * looks every 200 ms instead (logged once, {@code WARNING}).
     *
     * @param serial the serial of the UPS to wait for, or null for any UPS; when two UPSes share it, the one
     *               at the lower-numbered node is given
     * @param timeout how long to wait; zero looks once
     * @return the UPS found (its node, serial and IDs), or empty when none was there in time
     * @throws UpsException {@link Reason#LIBRARY_NOT_LOADABLE}
     * @throws InterruptedException when the thread was interrupted while it waited (the status is cleared)
     * @throws IllegalArgumentException when the timeout is negative
     */
    public static Optional<UpsDevice> awaitPlugged(String serial, Duration timeout)
            throws UpsException, InterruptedException {
        long timeoutNanos = timeoutNanos(timeout);
        long start = System.nanoTime();
        while (true) {
            if (Thread.interrupted())
                throw new InterruptedException("the wait for a UPS was interrupted");
            long seen = NodeNotices.generation();
            Discovery.Found found = pick(Discovery.run(), serial);
            if (found != null)
                return Optional.of(found.device());
            long left = timeoutNanos - (System.nanoTime() - start);
            if (left <= 0)
                return Optional.empty();
            NodeNotices.await(seen, left, () -> false);
        }
    }

    /**
     * Waits until this object's UPS is gone: its node is removed, or has another USB device behind it (the UPS
     * was unplugged and plugged in again). Wakes only when the kernel tells of a hiddev node that came, went
     * or changed (see {@link #awaitPlugged(String, Duration)}); looks at the node's file and sysfs, and opens
     * nothing. Once the UPS is gone the object is {@linkplain #isUnplugged() unplugged}, as after an exchange
     * that found it gone (a {@code WARNING} is logged): {@link #reconnect(Duration)} opens it again once it is
     * back. Answers true at once for an object that is unplugged already.
     *
     * @param timeout how long to wait; zero looks once
     * @return true when the UPS is gone, false when it was still there when the timeout passed
     * @throws UpsException {@link Reason#CLOSED} when this object is or was closed meanwhile
     * @throws InterruptedException when the thread was interrupted while it waited (the status is cleared)
     * @throws IllegalArgumentException when the timeout is negative
     */
    public boolean awaitUnplugged(Duration timeout) throws UpsException, InterruptedException {
        long timeoutNanos = timeoutNanos(timeout);
        long start = System.nanoTime();
        while (true) {
            if (closed.get())
                throw closedException();
            if (Thread.interrupted())
                throw new InterruptedException("the wait for the unplug of " + device() + " was interrupted");
            long seen = NodeNotices.generation();
            Link mine = resource.link.get();
            if (mine.unplugged())
                return true;
            if (goneFrom(mine.opened())) {
                if (resource.link.compareAndSet(mine, mine.lost()))
                    LOG.log(Level.WARNING, "{0} is unplugged: {1}", mine.opened().device(),
                            ExchangeVerdict.afterUnplug(mine.opened().device().node()));
                return true;
            }
            long left = timeoutNanos - (System.nanoTime() - start);
            if (left <= 0)
                return false;
            NodeNotices.await(seen, left, closed::get);
        }
    }

    /** Whether the node of an open is gone, or shows another USB device than the open reached (sysfs). */
    private static boolean goneFrom(Opened opened) {
        Path node = opened.device().node();
        if (!Files.exists(node))
            return true;
        UsbAddress now = UsbAddress.ofNode(node.getFileName().toString());
        return opened.address() != null && now != null && !opened.address().equals(now);
    }

    /** A reconnect that its thread's interrupt ended between two looks; the interrupt status is clear. */
    private InterruptedException interruptedReconnect() {
        LOG.log(Level.INFO, "the reconnect of {0} was interrupted: it stays unplugged", device());
        return new InterruptedException("the reconnect of " + device() + " was interrupted: it stays unplugged");
    }

    /** A wait's timeout in nanoseconds, as {@link #saturatedNanos}; refuses a null or negative one. */
    private static long timeoutNanos(Duration timeout) {
        Objects.requireNonNull(timeout, "timeout");
        if (timeout.isNegative())
            throw new IllegalArgumentException("negative timeout " + timeout);
        return saturatedNanos(timeout);
    }

    /** The duration in nanoseconds; Long.MAX_VALUE (292 years) for a longer one. */
    private static long saturatedNanos(Duration duration) {
        try {
            return duration.toNanos();
        } catch (ArithmeticException tooLong) {
            return Long.MAX_VALUE;
        }
    }

    /**
     * Closes the UPS. Takes no lock of the API and returns within about 2 s (the library waits at most that
     * long for the object's listening task), also while another thread's exchange or reconnect on this object
     * waits: that call then throws {@link Reason#CLOSED}. Closing again does nothing.
     */
    @Override
    public void close() {
        if (resource.close())
            LOG.log(Level.DEBUG, "closed {0}", device());
        cleanable.clean();  // closed already: the cleaner's action does nothing, and the cleaner forgets it
    }

    /**
     * How many objects of this API are open in this process now.
     *
     * @return 0 to {@value #MAX_OPEN}
     */
    public static int openCount() {
        return OpenObjects.count();
    }

    /**
     * How many native device objects this API has made in this process. The library never frees one; the API
     * reuses those of closed objects, so this stays at the most objects ever open (or closing) at once,
     * however often objects open, close and reconnect.
     *
     * @return the number of native objects made so far
     */
    public static int nativeObjectsMade() {
        return NativeObjectPool.made();
    }

    /**
     * Names the UPS and the object's state.
     *
     * @return for example {@code Ups[Norvia UPS SN0001 (HID\Vid_0b2c&Pid_0001\SN0001), open]}
     */
    @Override
    public String toString() {
        return "Ups[" + device() + ", " + (closed.get() ? "closed" : isUnplugged() ? "unplugged" : "open") + "]";
    }
}
