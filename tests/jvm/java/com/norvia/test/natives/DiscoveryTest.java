package com.norvia.test.natives;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import com.norvia.components.PolybeamSlave.protocols.usb.NorviaUsb;
import com.norvia.components.PolybeamSlave.protocols.usb.UsbUps;
import com.norvia.test.emulator.UpsEmulator;
import com.norvia.test.emulator.UpsEmulator.Node;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.function.Consumer;
import java.util.stream.Stream;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** Loading the library, and discovery as the Java host sees it. */
class DiscoveryTest extends EmulatedUpsTest {
    private static final String PATH_PREFIX = "HID\\Vid_0b2c&Pid_0001\\";

    /** A host that records each callback: its strings, its thread, and whether the native was still running. */
    static final class RecordingHost extends NorviaUsb {
        static final class Call {
            final String pathText;
            final String serial;
            final Thread thread;
            final boolean duringNative;

            Call(String pathText, String serial, Thread thread, boolean duringNative) {
                this.pathText = pathText;
                this.serial = serial;
                this.thread = thread;
                this.duringNative = duringNative;
            }
        }

        final List<Call> calls = new ArrayList<>();
        private boolean inNative;

        int runDiscovery() {
            inNative = true;
            try {
                return enumPowerDevicesNative();
            } finally {
                inNative = false;
            }
        }

        @Override
        public void addPowerDevice(String aDevicePathInfo, String aSerialNumber) {
            calls.add(new Call(aDevicePathInfo, aSerialNumber, Thread.currentThread(), inNative));
        }
    }

    @Test
    void libraryLoadsAndMakesDeviceObjects() {
        // Loading ran JNI_OnLoad (a refused version would have failed System.loadLibrary); the natives are bound.
        assertNotEquals(0L, new UsbUps().create("", ""));
    }

    static Stream<Arguments> machinesWithoutSupportedUps() {
        return Stream.of(
                Arguments.of("no /dev/usb", (Consumer<UpsEmulator>) emulator -> {
                    // With no emulated node the real /dev is seen: this case needs a machine without a hiddev0.
                    assumeFalse(new File("/dev/usb/hiddev0").exists(), "this machine has a /dev/usb/hiddev0");
                }),
                Arguments.of("another vendor on hiddev0",
                        (Consumer<UpsEmulator>) emulator -> emulator.addNode(new Node().vendor(0x1234))),
                Arguments.of("hiddev0 that cannot be opened",
                        (Consumer<UpsEmulator>) emulator -> emulator.addNode(new Node().openErrno(13))),
                Arguments.of("hiddev0 without device information",
                        (Consumer<UpsEmulator>) emulator -> emulator.addNode(new Node().devinfoErrno(5))));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("machinesWithoutSupportedUps")
    void withoutSupportedUpsNothingIsReported(String machine, Consumer<UpsEmulator> setUp) {
        setUp.accept(emulator);
        RecordingHost host = new RecordingHost();
        assertEquals(0, host.runDiscovery());
        assertEquals(0, host.calls.size(), "callbacks");
    }

    @Test
    void oneUpsIsReportedOnceBeforeTheNativeReturns() {
        emulator.addNode(new Node());
        RecordingHost host = new RecordingHost();

        assertEquals(1, host.runDiscovery());

        assertEquals(1, host.calls.size(), "callbacks");
        RecordingHost.Call call = host.calls.get(0);
        assertTrue(call.duringNative, "callback made before the native returned");
        assertSame(Thread.currentThread(), call.thread, "callback thread");
        assertEquals(PATH_PREFIX + "SN0001\n", call.pathText);
        assertEquals("SN0001", call.serial);
    }

    @Test
    void everyUpsIsReportedInTheOrderOfItsNodeWhereverTheKernelPutIt() {
        emulator.addNode(new Node().vendor(0x046d));  // another vendor's HID device came first
        emulator.addNode(new Node().name("hiddev10").serial("SN-TEN".getBytes(StandardCharsets.US_ASCII)));
        emulator.addNode(new Node().name("hiddev2").serial("SN-TWO".getBytes(StandardCharsets.US_ASCII)));
        RecordingHost host = new RecordingHost();

        assertEquals(2, host.runDiscovery());

        assertEquals(List.of(PATH_PREFIX + "SN-TWO\n", PATH_PREFIX + "SN-TEN\n"),
                host.calls.stream().map(call -> call.pathText).toList());
        assertEquals(List.of("SN-TWO", "SN-TEN"), host.calls.stream().map(call -> call.serial).toList());
    }

    static Stream<Arguments> reportedDevices() {
        return Stream.of(
                Arguments.of(new Node().product(0x00AB), "HID\\Vid_0b2c&Pid_00ab\\SN0001\n", "SN0001"),
                // The kernel's product field is a signed short: 0x8001 prints sign-extended.
                Arguments.of(new Node().product(0x8001), "HID\\Vid_0b2c&Pid_ffff8001\\SN0001\n", "SN0001"),
                Arguments.of(new Node().noSerialUsage(), PATH_PREFIX + "Unknown\n", "Unknown"),
                Arguments.of(new Node().serial(null), PATH_PREFIX + "Unknown\n", "Unknown"));
    }

    @ParameterizedTest
    @MethodSource("reportedDevices")
    void pathTextAndSerialReachTheHost(Node node, String pathText, String serial) {
        emulator.addNode(node);
        RecordingHost host = new RecordingHost();
        assertEquals(1, host.runDiscovery());
        assertEquals(pathText, host.calls.get(0).pathText);
        assertEquals(serial, host.calls.get(0).serial);
    }

    private static byte[] bytes(int... values) {
        byte[] result = new byte[values.length];
        for (int i = 0; i < values.length; ++i)
            result[i] = (byte) values[i];
        return result;
    }

    private static byte[] concat(byte[] first, byte[] second) {
        byte[] result = new byte[first.length + second.length];
        System.arraycopy(first, 0, result, 0, first.length);
        System.arraycopy(second, 0, result, first.length, second.length);
        return result;
    }

    /**
     * Serial bytes from the device, the serial and device-path text the host must get (null: the path
     * text is the prefix, the serial and a newline). The path text is cut after 254 characters.
     */
    static Stream<Arguments> hostileSerials() {
        String a231 = "A".repeat(231);
        return Stream.of(
                Arguments.of("a lone 0xFF", bytes('A', 0xFF, 'B'), "A?B", null),
                Arguments.of("a two-byte sequence cut by the end", bytes('A', 'B', 0xC3), "AB?", null),
                Arguments.of("a three-byte sequence cut by the end", bytes('A', 0xE2, 0x82), "A??", null),
                Arguments.of("a stray continuation byte", bytes(0x80, 'A'), "?A", null),
                Arguments.of("overlong two-byte forms", bytes(0xC0, 0xAF, 0xC1, 0xBF), "????", null),
                Arguments.of("an overlong three-byte form", bytes(0xE0, 0x80, 0xAF), "???", null),
                Arguments.of("a four-byte form", bytes(0xF0, 0x9F, 0x98, 0x80), "????", null),
                Arguments.of("bytes that never start a sequence", bytes(0xF8, 0xFE, 'x'), "??x", null),
                Arguments.of("valid two- and three-byte text", bytes(0xC3, 0xA9, 0xE2, 0x82, 0xAC), "\u00e9\u20ac", null),
                Arguments.of("the two-byte form of U+0000", bytes('A', 0xC0, 0x80, 'B'), "A\u0000B", null),
                Arguments.of("a character beyond U+FFFF as a surrogate pair",
                        bytes(0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80), "\uD83D\uDE00", null),
                Arguments.of("a zero inside the buffer", bytes('A', 'B', 0, 'C', 'D'), "AB", null),
                Arguments.of("255 bytes", "S".repeat(255).getBytes(StandardCharsets.US_ASCII), "S".repeat(255),
                        PATH_PREFIX + "S".repeat(232)),
                Arguments.of("256 bytes, unterminated", "Z".repeat(256).getBytes(StandardCharsets.US_ASCII),
                        "Z".repeat(255), PATH_PREFIX + "Z".repeat(232)),
                Arguments.of("a two-byte sequence cut by the path text's limit",
                        concat(a231.getBytes(StandardCharsets.US_ASCII), bytes(0xC3, 0xA9)), a231 + "\u00e9",
                        PATH_PREFIX + a231 + "?"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("hostileSerials")
    void hostileSerialsReachTheHostAsValidStrings(String what, byte[] serial, String expectedSerial,
                                                  String expectedPathText) {
        emulator.addNode(new Node().serial(serial));
        RecordingHost host = new RecordingHost();

        assertEquals(1, host.runDiscovery());

        assertEquals(expectedSerial, host.calls.get(0).serial);
        assertEquals(expectedPathText != null ? expectedPathText : PATH_PREFIX + expectedSerial + "\n",
                host.calls.get(0).pathText);
    }

    @Test
    void installationNativesAnswerZero() {
        NorviaUsb host = new NorviaUsb();
        for (String fileName : new String[] {"C:\\Drivers\\norvia.inf", "", null}) {
            assertEquals(0, host.installNativeDIFX(fileName), "installNativeDIFX(" + fileName + ")");
            assertEquals(0, host.installNative(fileName), "installNative(" + fileName + ")");
            assertEquals(0, host.uninstallNative(fileName), "uninstallNative(" + fileName + ")");
        }
    }
}
