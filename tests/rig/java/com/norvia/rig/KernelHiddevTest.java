package com.norvia.rig;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTimeout;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.norvia.components.PolybeamSlave.protocols.usb.NorviaUsb;
import com.norvia.components.PolybeamSlave.protocols.usb.UsbUps;
import java.nio.ByteBuffer;
import java.time.Duration;
import java.util.List;
import java.util.Random;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;

/**
 * The library against the kernel's own usbhid and hiddev drivers, with the rig's gadget playing
 * the UPS (ups-gadget.c). Runs inside the rig's virtual machine only.
 */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class KernelHiddevTest {
    private static final String PATH_TEXT =
            String.format("HID\\Vid_0b2c&Pid_%04x\\%s\n", UpsGadget.PRODUCT_ID, UpsGadget.SERIAL);

    /**
     * Closing waits at most 2 s for the listening task to end and then goes on without it, leaving
     * its thread behind; a close within this time is one that stopped the task.
     */
    private static final Duration PROMPT_CLOSE = Duration.ofMillis(1900);

    private final NorviaUsb norviaUsb = new NorviaUsb();
    private final UsbUps ups = new UsbUps();
    private final UpsGadget gadget = new UpsGadget();
    private final Random random = new Random(20240611);
    private long handle;

    @AfterEach
    void closeAndRestoreTheGadget() throws Exception {
        if (handle != 0) {
            ups.closePowerDevice(handle);
        }
        gadget.command("answer");
    }

    /** A discovery that finds the gadget, then a new device object opened on it. */
    private void discoverAndOpen() {
        List<NorviaUsb.Device> devices = norviaUsb.discover();
        assertEquals(1, devices.size(), "devices discovered");
        handle = ups.create("", "");
        assertNotEquals(0L, handle);
        assertTrue(ups.openPowerDevice(handle), "openPowerDevice");
    }

    /** A message of all 63 bytes, so the report the kernel sends holds nothing of earlier ones. */
    private byte[] message() {
        byte[] message = new byte[UpsGadget.DATA_LENGTH];
        random.nextBytes(message);
        return message;
    }

    /** A row is 0x89 followed by the 63 data bytes of the answer. */
    private static void assertRow(byte[] expectedAnswer, ByteBuffer row, String what) {
        assertNotNull(row, what + ": no row");
        assertTrue(row.isDirect(), what + ": not a direct buffer");
        assertEquals(UsbUps.ROW_LENGTH, row.capacity(), what + ": row length");
        byte[] bytes = new byte[UsbUps.ROW_LENGTH];
        row.duplicate().get(bytes);
        assertEquals((byte) 0x89, bytes[0], what + ": report ID");
        byte[] data = new byte[UpsGadget.DATA_LENGTH];
        System.arraycopy(bytes, 1, data, 0, data.length);
        assertArrayEquals(expectedAnswer, data, what + ": answer bytes");
    }

    private void exchange(byte[] message, String what) {
        assertTrue(ups.writeMultiByteMessage(handle, message), what + ": write");
        assertRow(UpsGadget.answer(message), ups.readPolybeamRow(handle), what);
    }

    @Test
    @Order(1)
    void discoveryReportsTheGadgetWithItsPathTextAndSerial() {
        List<NorviaUsb.Device> devices = norviaUsb.discover();
        assertEquals(1, devices.size(), "devices discovered");
        assertEquals(PATH_TEXT, devices.get(0).pathText);
        assertEquals(UpsGadget.SERIAL, devices.get(0).serial);
    }

    @Test
    @Order(2)
    void openReadsTheDeviceIds() {
        discoverAndOpen();
        assertTrue(ups.isPowerDeviceOpen(handle));
        assertEquals((short) UpsGadget.VENDOR_ID, ups.getVendorID(handle));
        assertEquals((short) UpsGadget.PRODUCT_ID, ups.getProductID(handle));
    }

    @Test
    @Order(3)
    void hundredExchangesInARowCarryEveryAnsweredByte() throws Exception {
        discoverAndOpen();
        long reportsBefore = gadget.reportsReceived();
        for (int k = 0; k < 100; ++k) {
            exchange(message(), "exchange " + k);
        }
        assertEquals(100, gadget.reportsReceived() - reportsBefore, "output reports that reached the gadget");
    }

    /**
     * A one-byte command sets the report's first byte; the kernel sends its copy of the whole
     * report, so the other 62 bytes are what the full message before it left there.
     */
    @Test
    @Order(4)
    void oneByteCommandsGoOutAsTheFirstByteOfTheReport() {
        discoverAndOpen();
        byte[] report = message();
        exchange(report, "full message");

        report[0] = (byte) 0xC3;
        assertTrue(ups.writeSingleByteCommand(handle, (byte) 0xC3), "writeSingleByteCommand");
        assertRow(UpsGadget.answer(report), ups.readPolybeamRow(handle), "single-byte command");

        report[0] = (byte) 0x01;
        assertTrue(ups.writeMultiByteMessage(handle, new byte[] {0x01}), "one-byte message");
        assertRow(UpsGadget.answer(report), ups.readPolybeamRow(handle), "one-byte message");
    }

    @Test
    @Order(5)
    void unansweredWriteReadsNullAndTheNextExchangeGetsItsOwnRow() throws Exception {
        discoverAndOpen();
        exchange(message(), "before");
        gadget.command("silent");
        assertTrue(ups.writeMultiByteMessage(handle, message()), "write");
        assertNull(ups.readPolybeamRow(handle), "row without an answer");
        gadget.command("answer");
        exchange(message(), "after");
    }

    @Test
    @Order(6)
    void answerLaterThan400MsReadsNullThenComesWithALaterRead() throws Exception {
        discoverAndOpen();
        gadget.command("delay 700");
        byte[] late = message();
        assertTrue(ups.writeMultiByteMessage(handle, late), "write");
        assertNull(ups.readPolybeamRow(handle), "row before the late answer");
        ByteBuffer row = null;
        for (int read = 0; read < 3 && row == null; ++read) {
            row = ups.readPolybeamRow(handle);
        }
        assertRow(UpsGadget.answer(late), row, "late answer");
        gadget.command("answer");
        exchange(message(), "after");
    }

    @Test
    @Order(7)
    void twentyOpenCloseCyclesSendNothingAndLeaveTheDeviceWorking() throws Exception {
        discoverAndOpen();
        long reportsBefore = gadget.reportsReceived();
        for (int cycle = 0; cycle < 20; ++cycle) {
            String close = "close " + cycle;
            assertTimeout(PROMPT_CLOSE, () -> assertTrue(ups.closePowerDevice(handle), close), close);
            assertFalse(ups.isPowerDeviceOpen(handle), "open after close " + cycle);
            assertTrue(ups.openPowerDevice(handle), "open " + cycle);
            assertTrue(ups.isPowerDeviceOpen(handle), "open " + cycle);
        }
        assertEquals(reportsBefore, gadget.reportsReceived(), "output reports sent by open and close");
        exchange(message(), "after the cycles");
    }

    /** The last test: it takes the gadget off the bus and back. */
    @Test
    @Order(8)
    void unplugWithTheDeviceOpenThenReplug() throws Exception {
        discoverAndOpen();
        exchange(message(), "before the unplug");

        gadget.command("unplug");
        assertTrue(gadget.awaitUnplugged(5000), "the kernel still has the device 5 s after the unplug");
        assertFalse(ups.writeMultiByteMessage(handle, message()), "write to a gone device");
        assertNull(ups.readPolybeamRow(handle), "row from a gone device");
        assertTimeout(PROMPT_CLOSE, () -> assertTrue(ups.closePowerDevice(handle), "close"), "close");
        handle = 0;
        assertEquals(0, norviaUsb.discover().size(), "devices discovered while unplugged");

        gadget.command("replug");
        assertTrue(gadget.awaitPlugged(10000), "no hiddev node 10 s after the replug");
        List<NorviaUsb.Device> devices = norviaUsb.discover();
        assertEquals(1, devices.size(), "devices discovered after the replug");
        assertEquals(PATH_TEXT, devices.get(0).pathText);
        handle = ups.create("", "");
        assertTrue(ups.openPowerDevice(handle), "open after the replug");
        exchange(message(), "after the replug");
    }
}
