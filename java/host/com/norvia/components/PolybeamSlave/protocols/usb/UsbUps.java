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
 * gives the later write's row; a row is given once. An earlier write's answer that arrives after a later
 * write was sent (and before that write's answer) cannot be told apart and is taken as the later write's.
 *
 * <h2>Threading</h2>
 * The message natives ({@code writeMultiByteMessage}, {@code writeSingleByteCommand},
 * {@code readPolybeamRow}) share library-wide buffers, for all objects: call them from one thread at a time
 * in the whole process, and read or copy each row before asking for the next one. {@link #openPowerDevice(long)}
 * uses the library-wide list of discovered nodes: do not run it beside a discovery or another open.
 * {@link #closePowerDevice(long)} is safe from any thread at any time, also while another close of the same
 * object runs. The remaining natives may be called from any thread.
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
     * Blocks for the open and the device's answers to its queries; when an earlier listening task of this
     * object has not ended yet, waits up to 2 s for it to end.
     *
     * @param aNativeObjPtr the object's handle
     * @return true when the device is open on return, also when it was open already; false when no device
     *         was discovered, the node cannot be opened, its vendor is not 0x0B2C, an earlier listening task
     *         did not end within 2 s, or opening failed otherwise (the object is then closed), and for 0 or
     *         an unknown handle
     */
    public native boolean openPowerDevice(long aNativeObjPtr);

    /**
     * Closes the device: wakes the listening task, waits at most 2 s for it to end, then closes the node
     * (also when the task did not end; such a task never reads or publishes again). Safe from any thread at
     * any time; while another close of the same object runs, waits for that one to finish.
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
     * Starts an exchange: drops what is left of earlier ones (see the class description) and sends the bytes
     * as one output report (report ID 0x90). Does not wait for the answer; blocks only for the kernel calls
     * that send the report. The bytes are copied; the array may be reused at once.
     *
     * @param aNativeObjPtr the object's handle
     * @param aReportBytes the message, 1 to 63 bytes
     * @return true when the report was sent; false when the device is not open, the message is null, empty
     *         or longer than 63 bytes, the device refused the report, and for 0 or an unknown handle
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
