package com.norvia.components.PolybeamSlave.protocols.usb;

import java.nio.ByteBuffer;

/**
 * Reference host of one UPS device object. A handle is the address of a native object
 * made by {@link #create(String, String)}; 0 means none, and every native given 0 answers
 * false, 0 or null. Objects live until the process ends ({@link #destroy(long)} does nothing).
 *
 * <p>The message natives share library-wide buffers: call them from one thread at a time,
 * and read or copy each row before asking for the next one.
 */
public class UsbUps {
    static {
        System.loadLibrary("NorviaUsb");
    }

    /** Row length in bytes: the read report ID (0x89) followed by the answer's data bytes. */
    public static final int ROW_LENGTH = 64;

    public native long create(String aPath, String aKey);

    public native void destroy(long cobj);

    public native boolean isPowerDeviceOpen(long aNativeObjPtr);

    /** Opens the first device of the last discovery; true also when already open. */
    public native boolean openPowerDevice(long aNativeObjPtr);

    /** Closes the device; true also when it was not open. */
    public native boolean closePowerDevice(long aNativeObjPtr);

    public native short getVendorID(long aNativeObjPtr);

    public native short getProductID(long aNativeObjPtr);

    public native Object get(long aNativeObjPtr, String aPath, int aType);

    public native boolean set(long cobj, String aPath, String aValue, int aType);

    public native Object getRange(long cobj, String aPath, int anEndPoint);

    /** Sends 1 to 63 bytes as one output report; false when refused or not sent. */
    public native boolean writeMultiByteMessage(long aNativeObjPtr, byte[] aReportBytes);

    public native boolean writeSingleByteCommand(long aNativeObjPtr, byte aCommand);

    /**
     * Waits at most 400 ms for the answer row. Returns a direct buffer of 64 bytes over
     * library memory that the next successful read overwrites, or null.
     */
    public native ByteBuffer readPolybeamRow(long aNativeObjPtr);
}
