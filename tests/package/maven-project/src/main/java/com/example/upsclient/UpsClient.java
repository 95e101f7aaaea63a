package com.example.upsclient;

import com.norvia.components.PolybeamSlave.protocols.usb.NorviaUsb;
import com.norvia.components.PolybeamSlave.protocols.usb.UsbUps;

import java.nio.ByteBuffer;
import java.util.List;

/** The first Norvia UPS, opened for one exchange at a time. */
final class UpsClient implements AutoCloseable {
    private final UsbUps ups = new UsbUps();
    private final long handle;
    final String serial;

    private UpsClient(long handle, String serial) {
        this.handle = handle;
        this.serial = serial;
    }

    /** Opens the first UPS found; null when there is none or it cannot be opened. */
    static UpsClient openFirst() {
        List<NorviaUsb.Device> devices = new NorviaUsb().discover();
        if (devices.isEmpty())
            return null;
        UsbUps ups = new UsbUps();
        long handle = ups.create(devices.get(0).pathText, devices.get(0).serial);
        if (!ups.openPowerDevice(handle))
            return null;
        return new UpsClient(handle, devices.get(0).serial);
    }

    /** Sends the message and returns a copy of the answer row, or null when none came. */
    byte[] exchange(byte[] message) {
        if (!ups.writeMultiByteMessage(handle, message))
            return null;
        ByteBuffer row = ups.readPolybeamRow(handle);
        if (row == null)
            return null;
        byte[] copy = new byte[UsbUps.ROW_LENGTH];
        row.get(0, copy);
        return copy;
    }

    @Override
    public void close() {
        ups.closePowerDevice(handle);
    }
}
