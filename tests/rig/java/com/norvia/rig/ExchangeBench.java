package com.norvia.rig;

import com.norvia.components.PolybeamSlave.protocols.usb.NorviaUsb;
import com.norvia.components.PolybeamSlave.protocols.usb.UsbUps;
import java.nio.ByteBuffer;
import java.util.Arrays;
import java.util.Random;

/**
 * The library's exchange timed from Java, inside the rig's virtual machine: from the call of
 * writeMultiByteMessage to the row in hand. Prints one "BENCH library ..." line.
 *
 *   ExchangeBench COUNT
 */
public final class ExchangeBench {
    private static final int WARM_UP = 30;

    public static void main(String[] arguments) {
        int count = arguments.length > 0 ? Integer.parseInt(arguments[0]) : 400;
        NorviaUsb norviaUsb = new NorviaUsb();
        UsbUps ups = new UsbUps();
        if (norviaUsb.discover().size() != 1) {
            fail("discovery did not find the gadget");
        }
        long handle = ups.create("", "");
        if (!ups.openPowerDevice(handle)) {
            fail("openPowerDevice");
        }

        Random random = new Random(7);
        byte[] message = new byte[UpsGadget.DATA_LENGTH];
        byte[] row = new byte[UsbUps.ROW_LENGTH];
        double[] times = new double[count];
        for (int k = -WARM_UP; k < count; ++k) {
            random.nextBytes(message);
            long start = System.nanoTime();
            if (!ups.writeMultiByteMessage(handle, message)) {
                fail("write " + k);
            }
            ByteBuffer answer = ups.readPolybeamRow(handle);
            long end = System.nanoTime();
            if (answer == null) {
                fail("no row for exchange " + k);
            }
            answer.duplicate().get(row);
            if (row[0] != (byte) 0x89 || !Arrays.equals(UpsGadget.answer(message), Arrays.copyOfRange(row, 1, 64))) {
                fail("wrong row for exchange " + k);
            }
            if (k >= 0) {
                times[k] = (end - start) / 1e6;
            }
        }
        ups.closePowerDevice(handle);

        Arrays.sort(times);
        int p99 = (int) Math.round(0.99 * (count - 1));
        System.out.printf("BENCH library median_ms=%.3f p99_ms=%.3f max_ms=%.3f n=%d%n", times[(count - 1) / 2],
                times[p99], times[count - 1], count);
    }

    private static void fail(String what) {
        System.out.println("RIG FAIL: benchmark: " + what);
        System.exit(1);
    }
}
