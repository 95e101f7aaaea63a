package com.norvia.rig;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.norvia.components.PolybeamSlave.protocols.usb.NorviaUsb;
import com.norvia.components.PolybeamSlave.protocols.usb.UsbUps;
import java.nio.ByteBuffer;
import java.util.LinkedHashMap;
import java.util.Map;
import java.util.function.BiFunction;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.ExtendWith;

/**
 * Handles are 64-bit longs on every platform, but on a 32-bit one (armhf) the address they carry
 * has 32 bits: longs that differ from a live handle only in the upper half, or that hold its lower
 * half sign- or zero-extended, name the same address there and must still be unknown. Runs inside
 * the rig's virtual machine, on the device the gadget plays.
 */
@ExtendWith(FailureTime.class)
class HandleWidthTest {
    private final NorviaUsb norviaUsb = new NorviaUsb();
    private final UsbUps ups = new UsbUps();
    private final UpsGadget gadget = new UpsGadget();
    private long handle;

    @AfterEach
    void close() {
        if (handle != 0) {
            ups.closePowerDevice(handle);
        }
    }

    /** Each native that takes a handle, with what it answers for one that create never returned. */
    private static Map<String, BiFunction<UsbUps, Long, Object>> natives() {
        Map<String, BiFunction<UsbUps, Long, Object>> natives = new LinkedHashMap<>();
        natives.put("isPowerDeviceOpen", (u, h) -> u.isPowerDeviceOpen(h));
        natives.put("getVendorID", (u, h) -> u.getVendorID(h));
        natives.put("getProductID", (u, h) -> u.getProductID(h));
        natives.put("get", (u, h) -> u.get(h, "UPS.iSerialNumber", 0));
        natives.put("writeMultiByteMessage", (u, h) -> u.writeMultiByteMessage(h, new byte[] {0x11, 0x22}));
        natives.put("writeSingleByteCommand", (u, h) -> u.writeSingleByteCommand(h, (byte) 0x33));
        natives.put("readPolybeamRow", (u, h) -> u.readPolybeamRow(h));
        natives.put("openPowerDevice", (u, h) -> u.openPowerDevice(h));
        natives.put("closePowerDevice", (u, h) -> u.closePowerDevice(h));
        natives.put("destroy", (u, h) -> { u.destroy(h); return null; });
        return natives;
    }

    private static Object emptyAnswerOf(String nativeName) {
        switch (nativeName) {
            case "getVendorID":
            case "getProductID":
                return (short) 0;
            case "get":
            case "readPolybeamRow":
            case "destroy":
                return null;
            default:
                return false;
        }
    }

    @Test
    void longsSharingALiveHandlesLowerHalfAreUnknownAndReachNothing() throws Exception {
        assertEquals(1, norviaUsb.discover().size(), "devices discovered");
        handle = ups.create("", "");
        assertNotEquals(0L, handle);
        assertTrue(ups.openPowerDevice(handle), "openPowerDevice");
        long reportsBefore = gadget.reportsReceived();

        long lowerHalf = handle & 0xFFFF_FFFFL;
        long[] impostors = {
            handle ^ (1L << 32),                 // one bit of the upper half flipped
            handle ^ 0xFFFF_FFFF_0000_0000L,     // the whole upper half flipped
            lowerHalf,                           // the lower half, zero-extended
            (long) (int) lowerHalf,              // the lower half, sign-extended
            lowerHalf | Long.MIN_VALUE,          // the lower half with the sign bit
            1L << 32,                            // a lower half of 0
        };
        for (Map.Entry<String, BiFunction<UsbUps, Long, Object>> call : natives().entrySet()) {
            for (long impostor : impostors) {
                if (impostor == handle) {
                    continue;  // on a 64-bit platform one of these may be the handle itself
                }
                assertEquals(emptyAnswerOf(call.getKey()), call.getValue().apply(ups, impostor),
                        String.format("%s(0x%x) beside the handle 0x%x", call.getKey(), impostor, handle));
            }
        }

        assertEquals(0, gadget.reportsReceived() - reportsBefore, "output reports that reached the gadget");
        assertTrue(ups.isPowerDeviceOpen(handle), "the live object is still open");
        byte[] message = new byte[UpsGadget.DATA_LENGTH];
        for (int k = 0; k < message.length; ++k) {
            message[k] = (byte) (0xA0 + k);
        }
        assertTrue(ups.writeMultiByteMessage(handle, message), "write through the live handle");
        ByteBuffer row = ups.readPolybeamRow(handle);
        assertNotNull(row, "a row through the live handle");
        byte[] bytes = new byte[UsbUps.ROW_LENGTH];
        row.duplicate().get(bytes);
        byte[] data = new byte[UpsGadget.DATA_LENGTH];
        System.arraycopy(bytes, 1, data, 0, data.length);
        assertArrayEquals(UpsGadget.answer(message), data, "the answer through the live handle");
    }
}
