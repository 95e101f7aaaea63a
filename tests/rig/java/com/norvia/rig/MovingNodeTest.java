package com.norvia.rig;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.norvia.components.PolybeamSlave.protocols.usb.NorviaUsb;
import com.norvia.components.PolybeamSlave.protocols.usb.UsbUps;
import com.norvia.usb.Ups;
import com.norvia.usb.UpsDevice;
import com.norvia.usb.UpsException;
import java.nio.ByteBuffer;
import java.nio.file.Path;
import java.time.Duration;
import java.util.Arrays;
import java.util.List;
import java.util.Optional;
import java.util.Random;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;
import org.junit.jupiter.api.extension.ExtendWith;
import org.junit.jupiter.api.function.ThrowingSupplier;

/**
 * The UPS behind another vendor's HID device, on a real kernel: the other device came first and is
 * hiddev0, so the UPS is hiddev1, and after an unplug the kernel gives each device that comes back
 * the lowest free number. Discovery and the Java API's list find the UPS at whichever node it has,
 * and the API's reconnect reopens it there (the object's device then names that node): after a replug of the UPS alone (the same number again), after both
 * came back in the other order (the UPS then hiddev0), and after they came back in the first order
 * again (the UPS from hiddev0 back to hiddev1, hiddev0 now the other vendor's). Runs inside the
 * rig's virtual machine when the guest's job plugged the other device in first (--other-first);
 * each test ends with the two plugged in as they began.
 */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
@ExtendWith(FailureTime.class)
class MovingNodeTest {
    private static final Path HIDDEV0 = Path.of("/dev/usb/hiddev0");
    private static final Path HIDDEV1 = Path.of("/dev/usb/hiddev1");
    private static final String PATH_TEXT =
            String.format("HID\\Vid_0b2c&Pid_%04x\\%s\n", UpsGadget.PRODUCT_ID, UpsGadget.SERIAL);

    /** An unplug: the kernel lets go of a device within this (seen: some 0.04 s). */
    private static final long UNPLUG_LIMIT_MS = 5000;
    /** A bind: the kernel makes the device's node within this (seen: some 0.6 s, more on a busy machine). */
    private static final long PLUG_LIMIT_MS = 10_000;
    /** How long a reconnect waits for the UPS; it comes within a second of its node. */
    private static final Duration RECONNECT_TIMEOUT = Duration.ofSeconds(30);
    /** The most one call into the library may take here, beyond which it hangs. */
    private static final Duration CALL_LIMIT = Duration.ofSeconds(4);

    private final NorviaUsb norviaUsb = new NorviaUsb();
    private final UsbUps hostUps = new UsbUps();
    private final UpsGadget gadget = new UpsGadget();
    private final OtherHidDevice other = new OtherHidDevice();
    private final Random random = new Random(37);
    private final ExecutorService reconnecting = Executors.newSingleThreadExecutor();
    private final ExecutorService waiting = Executors.newSingleThreadExecutor();
    private long handle;

    @BeforeAll
    static void apiLogOnTheConsole() {
        ApiLogLines.install();
    }

    @BeforeEach
    void theOtherDeviceIsFirst() throws Exception {
        assertTrue(other.exists(), "no other vendor's device: this class runs with --other-first only");
        assertLayout(HIDDEV1, HIDDEV0, "at the start");
    }

    @AfterEach
    void closeAndPlugBothInTheFirstOrder() throws Exception {
        try {
            reconnecting.shutdownNow();
            waiting.shutdownNow();
            if (handle != 0) {
                assertTimeoutPreemptively(CALL_LIMIT, () -> hostUps.closePowerDevice(handle), "closePowerDevice hung");
            }
        } finally {
            if (!gadget.node().equals(Optional.of(HIDDEV1)) || !other.node().equals(Optional.of(HIDDEV0))) {
                unplugUps();
                unplugOther();
                replugOther(HIDDEV0);
                replugUps(HIDDEV1);
            }
        }
    }

    @Test
    @Order(1)
    void discoveryFindsTheUpsAtHiddev1AndItsExchangesAreRight() throws Exception {
        List<UpsDevice> listed = Ups.list();
        assertEquals(1, listed.size(), "UPSes the API lists with the other vendor's device at hiddev0: " + listed);
        assertEquals(HIDDEV1, listed.get(0).node(), "the listed UPS's node");
        assertEquals(UpsGadget.SERIAL, listed.get(0).serial(), "the listed UPS's serial");

        List<NorviaUsb.Device> devices = norviaUsb.discover();
        assertEquals(1, devices.size(), "devices discovered with the other vendor's device at hiddev0");
        assertEquals(PATH_TEXT, devices.get(0).pathText);
        assertEquals(UpsGadget.SERIAL, devices.get(0).serial);
        handle = hostUps.create("", "");
        assertNotEquals(0L, handle, "create");
        assertTrue(within("openPowerDevice", () -> hostUps.openPowerDevice(handle)), "openPowerDevice");
        assertEquals((short) UpsGadget.VENDOR_ID, hostUps.getVendorID(handle), "vendor ID of the opened device");
        for (int k = 0; k < 5; ++k) {
            byte[] message = message();
            assertTrue(within("writeMultiByteMessage " + k, () -> hostUps.writeMultiByteMessage(handle, message)),
                    "write " + k);
            ByteBuffer row = within("readPolybeamRow " + k, () -> hostUps.readPolybeamRow(handle));
            assertTrue(row != null, "exchange " + k + ": no row");
            byte[] bytes = new byte[UsbUps.ROW_LENGTH];
            row.duplicate().get(bytes);
            assertEquals((byte) 0x89, bytes[0], "exchange " + k + ": report ID");
            assertArrayEquals(UpsGadget.answer(message), Arrays.copyOfRange(bytes, 1, UsbUps.ROW_LENGTH),
                    "exchange " + k + ": answer bytes");
        }
    }

    /** The UPS alone goes and comes back: its number was free, so it is hiddev1 again. */
    @Test
    @Order(2)
    void apiReconnectReopensTheUpsAfterAReplugOfTheUpsAlone() throws Exception {
        try (Ups ups = Ups.openFirst()) {
            assertEquals(HIDDEV1, ups.device().node(), "the node openFirst opened");
            exchangesAreRight(ups, "before the unplug");
            unplugUps();
            assertUnplugged(ups);
            reconnectsAt(ups, HIDDEV1, "the UPS at hiddev1 again", () -> replugUps(HIDDEV1));
        }
    }

    /**
     * Both go, and the UPS comes back first: it is hiddev0 now, the other vendor's device hiddev1. The
     * object was opened by its serial; a program waiting for that serial meanwhile is told of it at hiddev0.
     */
    @Test
    @Order(3)
    void apiReconnectFindsTheUpsAtHiddev0WhenBothComeBackInTheOtherOrder() throws Exception {
        try (Ups ups = Ups.open(UpsGadget.SERIAL)) {
            assertEquals(HIDDEV1, ups.device().node(), "the node open(serial) opened");
            exchangesAreRight(ups, "before the unplug");
            unplugUps();
            unplugOther();
            assertUnplugged(ups);
            Future<Optional<UpsDevice>> plugged =
                    waiting.submit(() -> Ups.awaitPlugged(UpsGadget.SERIAL, RECONNECT_TIMEOUT));
            reconnectsAt(ups, HIDDEV0, "the UPS at hiddev0", () -> {
                replugUps(HIDDEV0);
                replugOther(HIDDEV1);
            });
            Optional<UpsDevice> told = plugged.get(RECONNECT_TIMEOUT.toMillis(), TimeUnit.MILLISECONDS);
            assertEquals(Optional.of(HIDDEV0), told.map(UpsDevice::node), "the UPS awaitPlugged told of: " + told);
        }
        assertEquals(1, norviaUsb.discover().size(), "devices discovered with the UPS at hiddev0");
    }

    /**
     * The UPS is hiddev0 and the other device hiddev1; both go and come back in the first order: the
     * UPS moves up to hiddev1, and hiddev0, the node it was opened on, is now the other vendor's.
     */
    @Test
    @Order(4)
    void apiReconnectFindsTheUpsAtHiddev1WhenHiddev0BecameTheOtherVendorsNode() throws Exception {
        unplugUps();
        unplugOther();
        replugUps(HIDDEV0);
        replugOther(HIDDEV1);
        try (Ups ups = Ups.openFirst()) {
            assertEquals(HIDDEV0, ups.device().node(), "the node openFirst opened");
            exchangesAreRight(ups, "at hiddev0");
            unplugOther();
            unplugUps();
            assertUnplugged(ups);
            reconnectsAt(ups, HIDDEV1, "the UPS at hiddev1 behind the other vendor's hiddev0", () -> {
                replugOther(HIDDEV0);
                replugUps(HIDDEV1);
            });
        }
    }

    /** Runs one call into the library, failing the test if it has not returned within CALL_LIMIT. */
    private static <T> T within(String call, ThrowingSupplier<T> body) {
        return assertTimeoutPreemptively(CALL_LIMIT, body, () -> call + " hung: no return within " + CALL_LIMIT);
    }

    private byte[] message() {
        byte[] message = new byte[UpsGadget.DATA_LENGTH];
        random.nextBytes(message);
        return message;
    }

    /** A few exchanges through the API, each of which must give its own message's answer. */
    private void exchangesAreRight(Ups ups, String what) throws Exception {
        for (int k = 0; k < 3; ++k) {
            byte[] message = message();
            assertArrayEquals(UpsGadget.answer(message), ups.exchange(message), what + ", exchange " + k);
        }
    }

    /** An exchange while the UPS is gone fails as UNPLUGGED, and the object says it is unplugged. */
    private void assertUnplugged(Ups ups) {
        UpsException failure = assertThrows(UpsException.class, () -> ups.exchange(message()),
                "an exchange with the UPS gone");
        assertEquals(UpsException.Reason.UNPLUGGED, failure.reason(), "an exchange with the UPS gone: " + failure);
        assertTrue(ups.isUnplugged(), "isUnplugged with the UPS gone");
    }

    /** Plugs devices back in, each waited for at its node. */
    private interface Replug {
        void run() throws Exception;
    }

    /**
     * With the UPS gone, a reconnect starts as a service would start it on UNPLUGGED; {@code replug}
     * then brings the devices back. The reconnect must end well with the UPS at {@code expected}, and
     * its exchanges there be right.
     */
    private void reconnectsAt(Ups ups, Path expected, String what, Replug replug) throws Exception {
        Future<Void> reconnect = reconnecting.submit(() -> {
            ups.reconnect(RECONNECT_TIMEOUT);
            assertFalse(ups.isUnplugged(), "isUnplugged after the reconnect");
            return null;
        });
        replug.run();
        awaitReconnect(reconnect, what);
        assertEquals(expected, ups.device().node(), "the node the reconnect opened with " + what);
        exchangesAreRight(ups, what);
    }

    /** The reconnect ends well once the devices are back; prints how long it took after the last node came. */
    private void awaitReconnect(Future<Void> reconnect, String what) throws Exception {
        long start = System.nanoTime();
        try {
            reconnect.get(RECONNECT_TIMEOUT.toMillis() + CALL_LIMIT.toMillis(), TimeUnit.MILLISECONDS);
        } catch (ExecutionException failed) {
            fail("reconnect with " + what + ": " + failed.getCause(), failed.getCause());
        } catch (TimeoutException hung) {
            fail("reconnect with " + what + " had not returned " + RECONNECT_TIMEOUT.plus(CALL_LIMIT)
                    + " after the devices were back");
        }
        System.out.printf("rig: reconnect with %s: returned %.0f ms after the last node came%n", what,
                (System.nanoTime() - start) / 1e6);
    }

    private void unplugUps() throws Exception {
        if (gadget.present()) {
            gadget.command("unplug");
            assertTrue(gadget.awaitUnplugged(UNPLUG_LIMIT_MS), "the kernel still has the UPS 5 s after its unplug");
        }
    }

    private void unplugOther() throws Exception {
        if (other.present()) {
            other.unplug();
            assertTrue(other.awaitUnplugged(UNPLUG_LIMIT_MS),
                    "the kernel still has the other vendor's device 5 s after its unplug");
        }
    }

    /** Binds the UPS again and waits for its node, which must be {@code expected}. */
    private void replugUps(Path expected) throws Exception {
        gadget.command("replug");
        assertTrue(gadget.awaitPlugged(PLUG_LIMIT_MS), "no hiddev node of the UPS 10 s after its replug");
        assertEquals(Optional.of(expected), gadget.node(), "the UPS's node after its replug");
    }

    /** Binds the other vendor's device again and waits for its node, which must be {@code expected}. */
    private void replugOther(Path expected) throws Exception {
        other.replug();
        assertTrue(other.awaitPlugged(PLUG_LIMIT_MS), "no hiddev node of the other vendor's device 10 s after its replug");
        assertEquals(Optional.of(expected), other.node(), "the other vendor's node after its replug");
    }

    private void assertLayout(Path ups, Path otherNode, String when) throws Exception {
        assertEquals(Optional.of(ups), gadget.node(), "the UPS's node " + when);
        assertEquals(Optional.of(otherNode), other.node(), "the other vendor's node " + when);
    }
}
