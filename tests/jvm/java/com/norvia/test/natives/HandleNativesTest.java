package com.norvia.test.natives;

import static com.norvia.test.emulator.UpsEmulator.HIDDEV0;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.norvia.components.PolybeamSlave.protocols.usb.NorviaUsb;
import com.norvia.components.PolybeamSlave.protocols.usb.UsbUps;
import com.norvia.test.emulator.UpsEmulator;
import com.norvia.test.emulator.UpsEmulator.Node;

import java.nio.ByteBuffer;
import java.util.stream.Stream;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** The device handle natives: create, destroy, open, close, the IDs and the data-access natives. */
class HandleNativesTest extends EmulatedUpsTest {
    private static final String[] IOCTLS = {
        "HIDIOCGDEVINFO", "HIDIOCINITREPORT", "HIDIOCGUSAGE", "HIDIOCGSTRING", "HIDIOCSUSAGES", "HIDIOCSREPORT"};

    /** Everything the emulated node has seen so far: opens, reads, each ioctl, output reports. */
    private String deviceTraffic() {
        StringBuilder traffic = new StringBuilder("opens=" + emulator.totalOpens(HIDDEV0) + " reads="
                + emulator.readCount(HIDDEV0) + " reports=" + emulator.outputReports(HIDDEV0).size());
        for (String ioctl : IOCTLS)
            traffic.append(' ').append(ioctl).append('=').append(emulator.ioctlCount(HIDDEV0, ioctl));
        return traffic.toString();
    }

    static Stream<Arguments> handleCalls() {
        return Stream.of(
                Arguments.of("isPowerDeviceOpen", (Call) (u, h) -> u.isPowerDeviceOpen(h), false),
                Arguments.of("openPowerDevice", (Call) (u, h) -> u.openPowerDevice(h), false),
                Arguments.of("closePowerDevice", (Call) (u, h) -> u.closePowerDevice(h), false),
                Arguments.of("getVendorID", (Call) (u, h) -> u.getVendorID(h), (short) 0),
                Arguments.of("getProductID", (Call) (u, h) -> u.getProductID(h), (short) 0),
                Arguments.of("get string", (Call) (u, h) -> u.get(h, "UPS.iSerialNumber", 0), null),
                Arguments.of("get value", (Call) (u, h) -> u.get(h, "UPS.Voltage", 1), null),
                Arguments.of("set", (Call) (u, h) -> u.set(h, "UPS.Voltage", "1", 1), false),
                Arguments.of("getRange", (Call) (u, h) -> u.getRange(h, "UPS.Voltage", 0), null),
                Arguments.of("destroy", (Call) (u, h) -> { u.destroy(h); return null; }, null),
                Arguments.of("writeMultiByteMessage", (Call) (u, h) -> u.writeMultiByteMessage(h, new byte[] {1, 2}),
                        false),
                Arguments.of("writeSingleByteCommand", (Call) (u, h) -> u.writeSingleByteCommand(h, (byte) 1), false),
                Arguments.of("readPolybeamRow", (Call) (u, h) -> u.readPolybeamRow(h), null));
    }

    /** One native called with a handle. */
    interface Call {
        Object apply(UsbUps ups, long handle);
    }

    /**
     * 0, and longs that create never returned: made up, -1, the extremes, and one beside a real handle
     * (an address inside a real object). Each is answered like 0, and nothing reaches any object.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("handleCalls")
    void zeroOrUnknownHandleAnswersEmptyAndReachesNothing(String nativeName, Call call, Object empty) {
        emulator.addEchoingUps();
        long open = openDevice();
        String before = deviceTraffic();

        for (long handle : new long[] {0, 12345L, -1L, Long.MIN_VALUE, Long.MAX_VALUE, open + 8})
            assertEquals(empty, call.apply(ups, handle), nativeName + "(" + handle + ")");

        assertEquals(before, deviceTraffic(), "traffic on the emulated UPS");
        assertTrue(ups.isPowerDeviceOpen(open), "the open device object is untouched");
    }

    @Test
    void setIsFalseAndGetRangeNullForAnyArguments() {
        emulator.addEchoingUps();
        long open = openDevice();
        String before = deviceTraffic();
        for (long handle : new long[] {0, create(), open})
            for (String path : new String[] {null, "", "UPS.PowerSummary.RemainingCapacity"})
                for (int type : new int[] {Integer.MIN_VALUE, -1, 0, 1, 2, 3, 4, Integer.MAX_VALUE}) {
                    String call = "(" + handle + ", " + path + ", " + type + ")";
                    assertFalse(ups.set(handle, path, null, type), "set" + call);
                    assertFalse(ups.set(handle, path, "42", type), "set" + call);
                    assertNull(ups.getRange(handle, path, type), "getRange" + call);
                }
        assertEquals(before, deviceTraffic(), "traffic on the emulated UPS");
    }

    @Test
    void getOnAValidHandleIsNullForEveryType() {
        emulator.addEchoingUps();
        long closed = create();
        long open = openDevice();
        for (long handle : new long[] {closed, open})
            for (String path : new String[] {"", "UPS.PowerSummary.iSerialNumber", "UPS.\u00c4nd\u20ac"})
                for (int type : new int[] {Integer.MIN_VALUE, -1, 0, 1, 2, 3, 4, Integer.MAX_VALUE})
                    assertNull(ups.get(handle, path, type), "get(" + path + ", " + type + ")");
    }

    @Test
    void twoCreatesGiveTwoDistinctObjects() {
        emulator.addEchoingUps();
        long first = create();
        long second = create();
        assertNotEquals(first, second);

        // Each is its own object: opening one leaves the other closed.
        discoverOneUps();
        assertTrue(ups.openPowerDevice(first));
        assertFalse(ups.isPowerDeviceOpen(second));
    }

    @Test
    void openFailsWhenTheLastDiscoveryFoundNothing() {
        emulator.addNode(new Node().vendor(0x1234));
        assertEquals(0, new NorviaUsb().enumPowerDevicesNative());
        int opensByDiscovery = emulator.totalOpens(HIDDEV0);
        long handle = create();

        assertFalse(ups.openPowerDevice(handle));

        assertFalse(ups.isPowerDeviceOpen(handle));
        assertEquals(opensByDiscovery, emulator.totalOpens(HIDDEV0), "opens of hiddev0");
    }

    @Test
    void idsAreZeroBeforeTheFirstOpenAndKeepAllSixteenBits() {
        emulator.addNode(new Node().product(0x8001));
        discoverOneUps();
        long handle = create();
        assertEquals(0, ups.getVendorID(handle));
        assertEquals(0, ups.getProductID(handle));

        assertTrue(ups.openPowerDevice(handle));

        assertEquals((short) 0x0B2C, ups.getVendorID(handle));
        assertEquals((short) 0x8001, ups.getProductID(handle));
        assertTrue(ups.getProductID(handle) < 0, "0x8001 is a negative short");
    }

    @Test
    void closeOfAClosedObjectIsTrue() {
        emulator.addEchoingUps();
        long neverOpened = create();
        assertTrue(ups.closePowerDevice(neverOpened));

        long handle = openDevice();
        assertEquals(1, emulator.openCount(HIDDEV0));
        assertTrue(ups.closePowerDevice(handle));
        assertTrue(ups.closePowerDevice(handle), "second close");
        assertFalse(ups.isPowerDeviceOpen(handle));
        assertEquals(0, emulator.openCount(HIDDEV0), "hiddev0 closed");
    }

    @Test
    void destroyLeavesAnOpenDeviceOpenAndListening() {
        emulator.addEchoingUps();
        long handle = openDevice();

        ups.destroy(handle);

        assertTrue(ups.isPowerDeviceOpen(handle));
        assertEquals(1, emulator.openCount(HIDDEV0), "one descriptor open on hiddev0");
        byte[] message = {0x42};
        assertTrue(ups.writeMultiByteMessage(handle, message));
        ByteBuffer row = ups.readPolybeamRow(handle);
        assertNotNull(row, "the listening task still answers");
        byte[] bytes = new byte[64];
        row.get(0, bytes);
        assertArrayEquals(UpsEmulator.echoRow(message), bytes);
    }

    @Test
    void deviceOfAnotherVendorAtTheDiscoveredNodeIsRefused() {
        emulator.addEchoingUps();
        discoverOneUps();
        // Unplugged, and another vendor's HID device now sits at the node that the discovery recorded.
        emulator.close();
        emulator = new UpsEmulator();
        emulator.addNode(new Node().vendor(0x1234).product(0x0777));
        emulator.answerWithEcho(HIDDEV0);
        long handle = create();

        assertFalse(ups.openPowerDevice(handle), "openPowerDevice");

        assertFalse(ups.isPowerDeviceOpen(handle));
        assertEquals((short) 0x1234, ups.getVendorID(handle), "the IDs read stay readable");
        assertEquals((short) 0x0777, ups.getProductID(handle));
        assertFalse(ups.writeMultiByteMessage(handle, new byte[] {1}), "nothing is sent to it");
        assertEquals(0, emulator.outputReports(HIDDEV0).size(), "output reports on the other device");
    }
}
