package com.norvia.test.emulator;

import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * The emulated UPS (tools/emulator), driven from Java: hiddev nodes on an emulated
 * "/dev/usb/", their answers to output reports, and a record of what reached them.
 *
 * <p>The JVM must run under the emulator's preloads (LD_PRELOAD holding libups_faults.so and
 * libumockdev-preload.so.0); the library NorviaUsb loaded into the same JVM then reaches the emulated
 * nodes with its ordinary kernel calls. One emulator at a time per process; close it before making the
 * next. A node name serves once per emulator. Never list "/dev/usb" with java.nio (Files.list ends the
 * process under umockdev 0.17.16).
 *
 * <p>Answers: {@link #scriptAnswer} queues the record batches that answer the next output report;
 * {@link #answerWithEcho} answers every other report with {@link #echoRow}'s data. Reads of the device are
 * the kernel's: a read takes every record waiting, up to its buffer, however the records were batched
 * (one batch per read only on a node with {@link Node#batchReads}).
 */
public final class UpsEmulator implements AutoCloseable {
    static {
        System.loadLibrary("UpsEmulatorJni");
    }

    /** The node the library probes. */
    public static final String HIDDEV0 = "hiddev0";
    /** The read report ID that the library puts in byte 0 of every row. */
    public static final byte READ_REPORT_ID = (byte) 0x89;
    /** The write report ID of every output report the library sends. */
    public static final int WRITE_REPORT_ID = 0x90;
    /** HID_REPORT_TYPE_OUTPUT. */
    public static final int OUTPUT_REPORT_TYPE = 2;

    /** What one node answers; the defaults are a supported UPS with the serial "SN0001". */
    public static final class Node {
        String name = HIDDEV0;
        int openErrno;
        int devinfoErrno;
        short vendor = 0x0B2C;
        short product = 0x0001;
        boolean serialUsage = true;
        int serialIndex = 3;
        byte[] serial = {'S', 'N', '0', '0', '0', '1'};
        int setUsagesErrno;
        int setReportErrno;
        boolean batchReads;
        boolean printer;
        int mode = -1;
        int application = 0x00840004;

        public Node name(String aName) { name = aName; return this; }
        public Node openErrno(int anErrno) { openErrno = anErrno; return this; }
        public Node devinfoErrno(int anErrno) { devinfoErrno = anErrno; return this; }
        public Node vendor(int anId) { vendor = (short) anId; return this; }
        public Node product(int anId) { product = (short) anId; return this; }
        /** Without the serial-number usage the library reports "Unknown". */
        public Node noSerialUsage() { serialUsage = false; return this; }
        /** The bytes of the serial string descriptor as the kernel hands them over (at most 256); null for none. */
        public Node serial(byte[] bytes) { serial = bytes == null ? null : bytes.clone(); return this; }
        public Node setUsagesErrno(int anErrno) { setUsagesErrno = anErrno; return this; }
        public Node setReportErrno(int anErrno) { setReportErrno = anErrno; return this; }
        /** One batch per read of the device (an empty batch reads as 0 bytes), not the kernel's reads. */
        public Node batchReads() { batchReads = true; return this; }
        /** A USB printer's node (lpN): not HID, every ioctl fails with ENOTTY. */
        public Node printer() { printer = true; return this; }
        /** The node's mode bits (the emulator's process owns it: root's when the test runs as root). */
        public Node mode(int bits) { mode = bits; return this; }
        /** What HIDIOCAPPLICATION 0 answers (usage page in the upper 16 bits). */
        public Node application(int usage) { application = usage; return this; }

        /** A supported UPS with this serial. */
        public static Node ups(String serial) {
            return new Node().serial(serial.getBytes(java.nio.charset.StandardCharsets.US_ASCII));
        }

        /**
         * Another vendor's HID device (vendor 0x046d, product 0xc52b) with a vendor-defined application
         * collection (0xFF000001), no serial-number usage, answering nothing, mode 0600 (root's alone).
         */
        public static Node otherVendorHid() {
            return new Node().vendor(0x046d).product(0xc52b).noSerialUsage().serial(null).application(0xFF000001)
                    .mode(0600);
        }

        /** A USB printer (vendor 0x04b8, product 0x0202): a non-HID node, lpN. */
        public static Node usbPrinter() {
            return new Node().name("lp0").printer().vendor(0x04b8).product(0x0202).noSerialUsage().serial(null);
        }
    }

    /** One output report as the device received it: its type, its ID and the values staged for it. */
    public static final class OutputReport {
        public final int reportType;
        public final int reportId;
        public final int[] values;

        OutputReport(int[] fields) {
            reportType = fields[0];
            reportId = fields[1];
            values = Arrays.copyOfRange(fields, 2, fields.length);
        }

        @Override
        public String toString() {
            return "report type " + reportType + " ID 0x" + Integer.toHexString(reportId) + " " + Arrays.toString(values);
        }
    }

    /** The bytes of a message as the values of an output report: each byte unsigned, 0 to 255. */
    public static int[] unsignedValues(byte[] message) {
        int[] values = new int[message.length];
        for (int i = 0; i < message.length; ++i)
            values[i] = message[i] & 0xFF;
        return values;
    }

    private long handle;

    public UpsEmulator() {
        handle = create();
    }

    /** Removes the testbed; descriptors still open then fail like those of a gone device. */
    @Override
    public void close() {
        if (handle != 0) {
            destroy(handle);
            handle = 0;
        }
    }

    /** Adds the node at its very name (for a test that lays nodes out by hand). */
    public UpsEmulator addNode(Node config) {
        addNode(handle(), null, config.name, config.openErrno, config.devinfoErrno, config.vendor, config.product,
                config.serialUsage, config.serialIndex, config.serial, config.setUsagesErrno, config.setReportErrno,
                config.batchReads, config.printer, config.mode, config.application);
        return this;
    }

    /**
     * Plugs a device in as the kernel numbers it: at hiddevN (lpN for a printer), N the lowest number that no
     * node shown has (hiddev and lp nodes share one range). The device's name then serves every method in
     * place of a node name, over its replugs; a method also takes the name of the node a device is at now.
     *
     * @return the node it got, e.g. "hiddev1"
     */
    public String plug(String device, Node config) {
        return addNode(handle(), device, config.name, config.openErrno, config.devinfoErrno, config.vendor,
                config.product, config.serialUsage, config.serialIndex, config.serial, config.setUsagesErrno,
                config.setReportErrno, config.batchReads, config.printer, config.mode, config.application);
    }

    /** The device is gone as at a USB unplug: {@link #unplug}, then {@link #removeNode} (its number is free). */
    public void unplugAndRemove(String device) {
        unplug(device);
        removeNode(device);
    }

    /**
     * Plugs a removed device in again, as a new device: a {@link #plug}ged one at the lowest free number then
     * (so it may come back at another node), an added one at its own name.
     *
     * @return the node it is at now
     */
    public String replug(String device) {
        return replug(handle(), device);
    }

    /**
     * Gives a node shown now these mode bits, as udev changes a new node's: stat and new opens see them, a
     * watch on /dev/usb sees the node's attributes change (IN_ATTRIB). A replug keeps them.
     */
    public void setMode(String device, int bits) {
        setMode(handle(), device, bits);
    }

    /** The node the device is at now, or null while it is removed. */
    public String nodeOf(String device) {
        String node = nodeOf(handle(), device);
        return node.isEmpty() ? null : node;
    }

    /** Answers every report that has no scripted answer with the data bytes of {@link #namedEchoRow}. */
    public void answerWithNamedEcho(String device, byte[] name) {
        answerWithNamedEcho(handle(), device, name);
    }

    /**
     * The row the library publishes for the answer that names its UPS: 0x89, then 63 data bytes: the message's,
     * then the name's (as many as fit), then i itself.
     */
    public static byte[] namedEchoRow(byte[] message, byte[] name) {
        byte[] row = echoRow(message);
        for (int i = message.length; i < 63 && i - message.length < name.length; ++i)
            row[i + 1] = name[i - message.length];
        return row;
    }

    /** Adds the default supported UPS as hiddev0 and answers every report with the echo row. */
    public UpsEmulator addEchoingUps() {
        addNode(new Node());
        answerWithEcho(HIDDEV0);
        return this;
    }

    /**
     * The answer to the node's next output report: each batch (one record of the row usage 0xFF8600FD per
     * byte, the byte as value) is one delivery of the device (one read's worth on a node with batchReads),
     * readable {@code delayMillis} after the report on every descriptor open on the node.
     */
    public void scriptAnswer(String node, long delayMillis, byte[]... batches) {
        scriptAnswer(handle(), node, delayMillis, batches);
    }

    /** Answers every report that has no scripted answer with one batch of the 63 data bytes of {@link #echoRow}. */
    public void answerWithEcho(String node) {
        answerWithEcho(handle(), node);
    }

    /**
     * The row that the library publishes for the echo answer to a message: the read report ID 0x89, then
     * 63 data bytes, where data byte i is message byte i while the message lasts and i after it.
     */
    public static byte[] echoRow(byte[] message) {
        byte[] row = new byte[64];
        row[0] = READ_REPORT_ID;
        for (int i = 0; i < 63; ++i)
            row[i + 1] = i < message.length ? message[i] : (byte) i;
        return row;
    }

    public List<OutputReport> outputReports(String node) {
        List<OutputReport> reports = new ArrayList<>();
        for (int[] fields : outputReports(handle(), node))
            reports.add(new OutputReport(fields));
        return reports;
    }

    public boolean waitForOutputReports(String node, int count, long timeoutMillis) {
        return waitForOutputReports(handle(), node, count, timeoutMillis);
    }

    /** The UPS sends one batch (as in scriptAnswer) on its own, now, to every descriptor open on the node. */
    public void deliver(String node, byte[] batch) {
        deliver(handle(), node, batch);
    }

    /** True once {@code count} batches have reached the node (delayed ones when their time came). */
    public boolean waitForDeliveries(String node, int count, long timeoutMillis) {
        return waitForDeliveries(handle(), node, count, timeoutMillis);
    }

    /** Descriptors of the node that this JVM has open now: exact the moment an open or close returns. */
    public int openCount(String node) {
        return openCount(handle(), node);
    }

    public boolean waitForOpenCount(String node, int count, long timeoutMillis) {
        return waitForOpenCount(handle(), node, count, timeoutMillis);
    }

    /** Successful opens of the node in this JVM since it was added. */
    public int totalOpens(String node) {
        return totalOpens(handle(), node);
    }

    /** How many ioctls of the request ("HIDIOCGDEVINFO", "HIDIOCSUSAGES", "HIDIOCSREPORT", ...) the node got. */
    public int ioctlCount(String node, String request) {
        return ioctlCount(handle(), node, request);
    }

    /** How many read()s reached the node, the one still waiting included. */
    public int readCount(String node) {
        return readCount(handle(), node);
    }

    public boolean waitForReads(String node, int count, long timeoutMillis) {
        return waitForReads(handle(), node, count, timeoutMillis);
    }

    /** True once {@code count} poll() calls of this JVM that may wait are waiting on a descriptor of the node. */
    public boolean waitForPollers(String node, int count, long timeoutMillis) {
        return waitForPollers(handle(), node, count, timeoutMillis);
    }

    /**
     * The next {@code count} reads of the node find nothing although poll and select call it readable (as
     * when another reader took the records): EAGAIN on a non-blocking descriptor, a wait for the next
     * delivery on a blocking one. Pending batches stay for the reads after.
     */
    public void emptyReads(String node, int count) {
        emptyReads(handle(), node, count);
    }

    /**
     * The next {@code count} HIDIOCSREPORT calls of this JVM on the node wait {@code holdMillis} inside the
     * call before they reach the device; while one is inside, a close of any descriptor of the node waits
     * for it to return, as the kernel's close waits for the node's lock.
     */
    public void holdReports(String node, long holdMillis, int count) {
        holdReports(handle(), node, holdMillis, count);
    }

    /** True once a held HIDIOCSREPORT of the node is inside the call (until it returns). */
    public boolean waitForHeldReport(String node, long timeoutMillis) {
        return waitForHeldReport(handle(), node, timeoutMillis);
    }

    /**
     * True once at least {@code count} opens of the node or ioctls of its descriptors (this JVM's) wait for
     * a held HIDIOCSREPORT to return, as the kernel's wait for the node's lock.
     */
    public boolean waitForHeldBack(String node, int count, long timeoutMillis) {
        return waitForHeldBack(handle(), node, count, timeoutMillis);
    }

    /**
     * Sends one output report (ID {@value #WRITE_REPORT_ID}) on a descriptor of the emulator's own, on a
     * thread of its own, and returns at once: a write that the library does not know of, as another
     * process's would be (the emulator holds only this JVM's reports, so a test holds this one with
     * {@link #holdReports} to make every close(2) of the node wait for it, as the kernel's does). The
     * descriptor stays open to the end of the process. False when the node cannot be opened.
     */
    public boolean sendForeignReport(String node) {
        return sendForeignReport(handle(), node);
    }

    /** Closes of the node's descriptors that had to wait for a held HIDIOCSREPORT to return. */
    public int closesThatWaitedForAReport(String node) {
        return closesThatWaitedForAReport(handle(), node);
    }

    /**
     * Calls this JVM made on the number of an emulated descriptor after its close, before an open returned
     * the number again, since this emulator was made (each failed as on a closed descriptor).
     */
    public int callsOnClosedDescriptors() {
        return callsOnClosedDescriptors(handle());
    }

    /**
     * The device is gone: reads of its descriptors fail with EIO, ioctls with ENODEV, new opens with ENOENT.
     * The node stays listed; {@link #removeNode} takes it out. The name cannot serve again in this emulator.
     */
    public void unplug(String node) {
        unplug(handle(), node);
    }

    /** Takes the node out of /dev/usb (opens fail with ENOENT); descriptors still open answer as unplugged. */
    public void removeNode(String node) {
        removeNode(handle(), node);
    }

    /**
     * Where the testbed holds a file of the emulated machine, e.g. {@code testbedFile("/dev/usb/hiddev0")}: a
     * file that a test makes there (a regular file, a FIFO, a link; with processes run without the preloads)
     * is what this process sees at that path. Remove it before the emulator closes: a file left in
     * {@code /dev/usb} keeps the folder there for the next emulator.
     */
    public Path testbedFile(String path) {
        handle();
        String folder = testbedFolder();
        if (folder == null)
            throw new IllegalStateException("UMOCKDEV_DIR is not set");
        return Paths.get(folder, path);
    }

    private long handle() {
        if (handle == 0)
            throw new IllegalStateException("emulator closed");
        return handle;
    }

    private static native long create();

    private static native void destroy(long handle);

    /** addNode() with a null device, plug() with one: the node's name. */
    private static native String addNode(long handle, String device, String name, int openErrno, int devinfoErrno,
                                         short vendor, short product, boolean serialUsage, int serialIndex,
                                         byte[] serial, int setUsagesErrno, int setReportErrno, boolean batchReads,
                                         boolean printer, int mode, int application);

    private static native String replug(long handle, String device);

    private static native String nodeOf(long handle, String device);

    private static native void setMode(long handle, String device, int bits);

    private static native void answerWithNamedEcho(long handle, String device, byte[] name);

    private static native void deliver(long handle, String name, byte[] batch);

    private static native boolean waitForDeliveries(long handle, String name, int count, long timeoutMillis);

    private static native void scriptAnswer(long handle, String name, long delayMillis, byte[][] batches);

    private static native void answerWithEcho(long handle, String name);

    private static native int[][] outputReports(long handle, String name);

    private static native boolean waitForOutputReports(long handle, String name, int count, long timeoutMillis);

    private static native int openCount(long handle, String name);

    private static native boolean waitForOpenCount(long handle, String name, int count, long timeoutMillis);

    private static native int totalOpens(long handle, String name);

    private static native int ioctlCount(long handle, String name, String request);

    private static native int readCount(long handle, String name);

    private static native boolean waitForReads(long handle, String name, int count, long timeoutMillis);

    private static native boolean waitForPollers(long handle, String name, int count, long timeoutMillis);

    private static native void emptyReads(long handle, String name, int count);

    private static native void holdReports(long handle, String name, long holdMillis, int count);

    private static native boolean waitForHeldReport(long handle, String name, long timeoutMillis);

    private static native boolean waitForHeldBack(long handle, String name, int count, long timeoutMillis);

    private static native boolean sendForeignReport(long handle, String name);

    private static native int closesThatWaitedForAReport(long handle, String name);

    private static native int callsOnClosedDescriptors(long handle);

    private static native void unplug(long handle, String name);

    private static native void removeNode(long handle, String name);

    private static native String testbedFolder();
}
