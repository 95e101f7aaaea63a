package com.norvia.components.PolybeamSlave.protocols.usb;

import java.nio.ByteBuffer;

/**
 * One Norvia UPS through libNorviaUsb.so: the reference host of the library's device natives. Loading this
 * class loads the library, as {@link NorviaUsb} does.
 *
 * <h2>Handles</h2>
 * A handle is the address of a native device object made by {@link #create(String, String)}; 0 means none.
 * Objects live until the process ends: {@link #destroy(long)} does nothing, and a handle stays valid for the
 * life of the process. Every native that takes a handle checks it against the objects that {@code create}
 * made. Given 0, it answers {@code false}, 0 or {@code null} and does nothing. Given any other value that
 * {@code create} did not return (12345, -1, {@link Long#MIN_VALUE}, ...), it answers the same and does
 * nothing, and the library logs one error line {@code "<native name>: not a handle of this library:
 * 0x<hex>"} to its log sink; the sink installed when the library is loaded discards every line, so from Java
 * an unknown handle looks exactly like 0.
 *
 * <h2>An exchange</h2>
 * {@link #openPowerDevice(long)} opens the device and starts the object's listening task, which reads what
 * the UPS sends. Each write ({@link #writeMultiByteMessage(long, byte[])},
 * {@link #writeSingleByteCommand(long, byte)}) starts a new exchange: before its report goes out, the object
 * drops a row that arrived but was not read, the input records already waiting on its descriptor, and a row
 * half assembled. What the UPS sends after the write is its answer, and the next
 * {@link #readPolybeamRow(long)} gives that row or {@code null}, never the row of an earlier write. A row
 * that arrives before the read is given at once; when two writes were each answered before one read, the read
 * gives the later write's row; a row is given once.
 *
 * <p>An answer is owed from its write's report until it has come (or 1.5 s after
 * that report, whichever is first), whichever object wrote: every object open on the UPS's node sees every
 * record. A write made while an answer is owed first waits for it, so a late answer is dropped and never
 * taken for the next write's: a UPS that answers late once stays in step. So a command that gets no answer
 * delays the next write by up to 1.5 s after its own report; an answered
 * exchange makes no later write wait. An answer later than that bound, arriving after a later write and
 * before that write's own answer, is taken for the later write's answer (no record tells the two apart);
 * while the host then writes again as soon as each read returns, every read gives the previous write's
 * row. The host ends it by waiting, after a row that is not its write's, longer than the UPS takes to
 * answer before it writes again, or, with a UPS that answers within 400 ms, by reading once more (that
 * read waits its 400 ms and gives {@code null}). The records of the UPS's own reports (other usages than
 * the row's) are skipped wherever they come in a read: a row never holds one, and no answer is lost to
 * them.
 *
 * <h2>An unplugged UPS</h2>
 * When the node answers as unplugged, the listening task stops reading it (the library logs one error line
 * saying the device is gone), writes answer {@code false} and reads {@code null}; the object stays open
 * ({@link #isPowerDeviceOpen(long)} true) until {@link #closePowerDevice(long)}, after which a new discovery
 * and open find the UPS again once it is back.
 *
 * <h2>Threading</h2>
 * The message natives ({@code writeMultiByteMessage}, {@code writeSingleByteCommand},
 * {@code readPolybeamRow}) share library-wide buffers, for all objects: call them from one thread at a time
 * in the whole process, and read or copy each row before asking for the next one. (Writes from two threads
 * at once, against that rule, still send whole messages, one after the other; which read then gets which
 * row is not defined.) {@link #openPowerDevice(long)}
 * uses the library-wide list of discovered nodes: do not run it beside a discovery or another open.
 * {@link #closePowerDevice(long)} is safe from any thread at any time, also while another close of the same
 * object runs, while a write waits for an owed answer or in the kernel, and while the library's log sink
 * is slow for another thread's line. The remaining natives may be called from any thread.
 *
 * <h2>How many objects can be open</h2>
 * Each open object's listening task runs on the native task library's shared pool of 16 threads: at most
 * 16 objects can be open at once in a process, and a closed object whose task has not yet ended still
 * holds its thread. A 17th open answers {@code false}.
 *
 * <h2>Stubs</h2>
 * {@link #get(long, String, int)} and {@link #getRange(long, String, int)} always answer {@code null},
 * {@link #set(long, String, String, int)} always answers {@code false}, and {@link #destroy(long)} does
 * nothing: the UPS is reached through messages and rows only. They too check their handle and log an
 * unknown one. (The discovery class's {@code installNativeDIFX}, {@code installNative} and
 * {@code uninstallNative} are stubs as well, answering 0.)
 */
public class UsbUps {
    static {
        System.loadLibrary("NorviaUsb");
    }

    /** Row length in bytes: the read report ID (0x89) followed by the answer's 63 data bytes. */
    public static final int ROW_LENGTH = 64;

    /** Makes a host; it holds no state of its own, so one instance may serve every handle. */
    public UsbUps() {
    }

    /**
     * Makes a native device object, closed, that keeps its own copies of both texts. Does not block.
     *
     * @param aPath the device-path text that discovery reported (kept, not used to choose the node: opening
     *              takes the first discovered node); may be null
     * @param aKey the device's key, usually its serial; may be null
     * @return the object's handle, or 0 when no object could be made (out of memory)
     */
    public native long create(String aPath, String aKey);

    /**
     * Does nothing: device objects live until the process ends, so the handle stays valid (an unknown
     * handle is logged as the class description says).
     *
     * @param cobj the object's handle
     */
    public native void destroy(long cobj);

    /**
     * Whether the object holds an open device. Does not block.
     *
     * @param aNativeObjPtr the object's handle
     * @return true while the device is open; false when it is closed, and for 0 or an unknown handle
     */
    public native boolean isPowerDeviceOpen(long aNativeObjPtr);

    /**
     * Opens the first device of the last discovery, reads its USB IDs and starts the listening task.
     * Blocks for the open and the device's answers to its queries (the kernel makes them wait while another
     * thread's write waits in the kernel for the device); when an earlier listening task of this object has
     * not ended yet, waits up to 2 s for it to end. Writes on the object are taken only once this has
     * answered true.
     *
     * @param aNativeObjPtr the object's handle
     * @return true when the device is open on return, also when it was open already; false when no device
     *         was discovered, the node cannot be opened, its vendor is not 0x0B2C, an earlier listening task
     *         did not end within 2 s, 16 objects are open already (see the class description), or opening
     *         failed otherwise (the object is then closed), and for 0 or an unknown handle
     */
    public native boolean openPowerDevice(long aNativeObjPtr);

    /**
     * Closes the device: refuses further writes, ends a write's wait for an owed answer (that write answers
     * false), wakes the listening task and waits at most 2 s for it to end, then gives the node back (also
     * when the task did not end; such a task never reads or publishes again, and the node's descriptor is
     * closed when it ends). While a write of this process waits in the kernel for the device, the
     * descriptor is closed once that write returns, so closing itself never waits for the kernel. Safe from
     * any thread at any time; while another close of the same object runs, waits for that one to finish.
     *
     * @param aNativeObjPtr the object's handle
     * @return true for a handle that {@link #create(String, String)} made, also when the device was not
     *         open; false for 0 or an unknown handle
     */
    public native boolean closePowerDevice(long aNativeObjPtr);

    /**
     * The USB vendor ID read by the last open, also by one that refused the device. Does not block.
     *
     * @param aNativeObjPtr the object's handle
     * @return the vendor ID as a signed short (mask with 0xFFFF); 0 before the first open, and for 0 or an
     *         unknown handle
     */
    public native short getVendorID(long aNativeObjPtr);

    /**
     * The USB product ID read by the last open, also by one that refused the device. Does not block.
     *
     * @param aNativeObjPtr the object's handle
     * @return the product ID as a signed short (mask with 0xFFFF); 0 before the first open, and for 0 or an
     *         unknown handle
     */
    public native short getProductID(long aNativeObjPtr);

    /**
     * Not provided: a stub that reads nothing.
     *
     * @param aNativeObjPtr the object's handle
     * @param aPath ignored
     * @param aType ignored
     * @return always null
     */
    public native Object get(long aNativeObjPtr, String aPath, int aType);

    /**
     * Not provided: a stub that changes nothing.
     *
     * @param cobj the object's handle
     * @param aPath ignored
     * @param aValue ignored
     * @param aType ignored
     * @return always false
     */
    public native boolean set(long cobj, String aPath, String aValue, int aType);

    /**
     * Not provided: a stub that reads nothing.
     *
     * @param cobj the object's handle
     * @param aPath ignored
     * @param anEndPoint ignored
     * @return always null
     */
    public native Object getRange(long cobj, String aPath, int anEndPoint);

    /**
     * Starts an exchange: while an answer to an earlier write is owed, waits for it (at most
     * 1.5 s after that write's report; see the class description), drops what
     * is left of earlier exchanges and sends the bytes as one output report (report ID 0x90). Does not wait
     * for its own answer; blocks for that wait and for the kernel calls that send the report (the kernel
     * waits up to 10 s for a device that does not take it). The bytes are copied; the array may be reused at
     * once.
     *
     * @param aNativeObjPtr the object's handle
     * @param aReportBytes the message, 1 to 63 bytes
     * @return true when the report was sent; false when the device is not open (or was closed while the
     *         write waited), the message is null, empty or longer than 63 bytes, the device refused the report
     *         or is unplugged, and for 0 or an unknown handle
     */
    public native boolean writeMultiByteMessage(long aNativeObjPtr, byte[] aReportBytes);

    /**
     * Starts an exchange with a message of one byte, as {@link #writeMultiByteMessage(long, byte[])} does.
     *
     * @param aNativeObjPtr the object's handle
     * @param aCommand the byte to send
     * @return true when the report was sent; false when the device is not open, the device refused the
     *         report, and for 0 or an unknown handle
     */
    public native boolean writeSingleByteCommand(long aNativeObjPtr, byte aCommand);

    /**
     * Waits at most 400 ms for the answer row of the last write and gives it: byte 0 is the read report ID
     * 0x89, bytes 1 to 63 the answer. A row already arrived is given at once; each row is given once, so a
     * second read without a write waits the whole 400 ms and answers null.
     *
     * <p>The buffer is a direct {@link ByteBuffer} of {@value #ROW_LENGTH} bytes over memory of the library
     * that all objects share: it stays readable for the life of the process, and its contents are valid until
     * the next read that gives a row, of this or any other object, overwrites them. Read or copy them first.
     *
     * @param aNativeObjPtr the object's handle
     * @return the row, or null when none came within 400 ms (a closed device answers so too, after the same
     *         wait), and at once for 0 or an unknown handle
     */
    public native ByteBuffer readPolybeamRow(long aNativeObjPtr);
}
