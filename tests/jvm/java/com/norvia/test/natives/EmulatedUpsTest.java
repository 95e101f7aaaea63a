package com.norvia.test.natives;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.norvia.components.PolybeamSlave.protocols.usb.NorviaUsb;
import com.norvia.components.PolybeamSlave.protocols.usb.UsbUps;
import com.norvia.test.emulator.UpsEmulator;

import java.util.ArrayList;
import java.util.List;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;

/**
 * A fresh emulator for every test, and the device objects a test opened closed again after it, so that
 * no listening task outlives its test. The library's own state (the path list, the row store) is shared
 * by every test of the JVM: a test that opens a device runs its own discovery first.
 */
abstract class EmulatedUpsTest {
    /** Time limit of waits that only run out when something is broken. */
    static final long PATIENCE_MS = 5000;

    final UsbUps ups = new DeadlinedUsbUps();  // every call that can wait has a deadline
    UpsEmulator emulator;
    private final List<Long> handlesToClose = new ArrayList<>();

    @BeforeEach
    void startEmulator() {
        emulator = new UpsEmulator();
    }

    @AfterEach
    void stopEmulator() {
        for (long handle : handlesToClose)
            ups.closePowerDevice(handle);
        emulator.close();
    }

    /** Runs a discovery that must find exactly the one UPS on hiddev0. */
    static void discoverOneUps() {
        assertEquals(1, new NorviaUsb().enumPowerDevicesNative(), "devices discovered");
    }

    /** A new device object, closed after the test. */
    long create() {
        long handle = ups.create("HID\\Vid_0b2c&Pid_0001\\SN0001\n", "SN0001");
        assertNotEquals(0L, handle, "handle of a new device object");
        handlesToClose.add(handle);
        return handle;
    }

    /** Discovers the UPS already added to the emulator, then creates and opens a device object. */
    long openDevice() {
        discoverOneUps();
        long handle = create();
        assertTrue(ups.openPowerDevice(handle), "openPowerDevice");
        return handle;
    }
}
