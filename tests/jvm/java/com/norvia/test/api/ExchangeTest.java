package com.norvia.test.api;

import static com.norvia.test.emulator.UpsEmulator.HIDDEV0;
import static com.norvia.test.emulator.UpsEmulator.unsignedValues;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.norvia.test.emulator.UpsEmulator;
import com.norvia.test.emulator.UpsEmulator.Node;
import com.norvia.usb.Ups;
import com.norvia.usb.UpsException;
import com.norvia.usb.UpsException.Reason;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** Ups.exchange(): answers, no answer, a refused write, many threads, closing while an exchange waits. */
class ExchangeTest extends ApiTest {
    private static final int EIO = 5;

    /** The answer's 63 data bytes that the echoing UPS gives for a message. */
    private static byte[] echoAnswer(byte[] message) {
        return Arrays.copyOfRange(UpsEmulator.echoRow(message), 1, 64);
    }

    @Test
    void anExchangeGivesTheAnswersDataBytesInAnArrayOfItsOwn() throws Exception {
        emulator.addEchoingUps();
        Ups ups = open();
        byte[] message = {0x01, 0x02, 0x0a};

        byte[] first = within("exchange", () -> ups.exchange(message));
        message[0] = 0x7f;  // the caller's array is its own again once the call returned
        byte[] second = within("exchange", () -> ups.exchange((byte) 0x33));

        assertArrayEquals(echoAnswer(new byte[] {0x01, 0x02, 0x0a}), first);
        assertArrayEquals(echoAnswer(new byte[] {0x33}), second);
        assertNotSame(first, second);
        List<UpsEmulator.OutputReport> reports = emulator.outputReports(HIDDEV0);
        assertEquals(2, reports.size());
        assertArrayEquals(new int[] {0x01, 0x02, 0x0a}, reports.get(0).values);
        assertArrayEquals(new int[] {0x33}, reports.get(1).values);
    }

    @Test
    void aMessageOutsideOneTo63BytesIsRefusedBeforeItIsSent() throws Exception {
        emulator.addEchoingUps();
        Ups ups = open();

        assertThrows(IllegalArgumentException.class, () -> ups.exchange(new byte[0]));
        assertThrows(IllegalArgumentException.class, () -> ups.exchange(new byte[64]));
        assertThrows(NullPointerException.class, () -> ups.exchange(null));
        assertArrayEquals(echoAnswer(new byte[63]), within("exchange", () -> ups.exchange(new byte[63])));
        assertEquals(1, emulator.outputReports(HIDDEV0).size(), "reports sent");
    }

    @Test
    void noAnswerWithin400MsIsNoAnswerAndTheNextExchangeIsAnsweredAgain() throws Exception {
        emulator.addNode(new Node());  // answers nothing
        Ups ups = open();

        UpsException failure = failure("exchange", () -> ups.exchange(new byte[] {0x05}));

        assertEquals(Reason.NO_ANSWER, failure.reason(), failure.getMessage());
        assertEquals("no answer from Norvia UPS SN0001 (HID\\Vid_0b2c&Pid_0001\\SN0001) within 400 ms",
                failure.getMessage());
        assertEquals(1, emulator.outputReports(HIDDEV0).size(), "the message reached the UPS");
        assertFalse(ups.isUnplugged());
        assertTrue(log.lines().contains("FINE no answer from Norvia UPS SN0001 (HID\\Vid_0b2c&Pid_0001\\SN0001)"
                + " within 400 ms"), log.lines().toString());

        emulator.answerWithEcho(HIDDEV0);
        assertArrayEquals(echoAnswer(new byte[] {0x06}), within("exchange", () -> ups.exchange(new byte[] {0x06})));
    }

    @Test
    void aWriteThatThePresentUpsRefusesIsWriteFailed() throws Exception {
        emulator.addNode(new Node().setReportErrno(EIO));
        answerWithEcho();
        Ups ups = open();

        UpsException failure = failure("exchange", () -> ups.exchange(new byte[] {0x05}));

        assertEquals(Reason.WRITE_FAILED, failure.reason(), failure.getMessage());
        assertTrue(failure.getMessage().startsWith("Norvia UPS SN0001 (HID\\Vid_0b2c&Pid_0001\\SN0001) did not take"
                + " the message, though /dev/usb/hiddev0 is still there.\nWhat this machine shows:\n"),
                failure.getMessage());
        assertFalse(ups.isUnplugged());
    }

    private void answerWithEcho() {
        emulator.answerWithEcho(HIDDEV0);
    }

    @ParameterizedTest(name = "{0}")
    @ValueSource(strings = {"two objects", "one object"})
    void twoThreadsEachGetTheirOwnAnswersAndEveryReportIsWhole(String objects) throws Exception {
        emulator.addEchoingUps();
        Ups first = open();
        Ups second = objects.equals("one object") ? first : open();
        int rounds = 40;
        CountDownLatch start = new CountDownLatch(1);
        // Thread A sends 2 bytes, thread B 50: a report torn between them would show bytes of both.
        CompletableFuture<List<String>> a = CompletableFuture.supplyAsync(() -> exchanges(first, start, rounds, 0xA0, 2));
        CompletableFuture<List<String>> b = CompletableFuture.supplyAsync(() -> exchanges(second, start, rounds, 0xB0, 50));
        start.countDown();

        List<String> wrong = new ArrayList<>(a.get(30, TimeUnit.SECONDS));
        wrong.addAll(b.get(30, TimeUnit.SECONDS));

        assertEquals(List.of(), wrong, "answers that were not the echo of the thread's own message");
        Map<String, Integer> sent = new HashMap<>();
        for (int i = 0; i < rounds; ++i) {
            sent.merge(Arrays.toString(unsignedValues(message(0xA0, i, 2))), 1, Integer::sum);
            sent.merge(Arrays.toString(unsignedValues(message(0xB0, i, 50))), 1, Integer::sum);
        }
        Map<String, Integer> received = new HashMap<>();
        for (UpsEmulator.OutputReport report : emulator.outputReports(HIDDEV0))
            received.merge(Arrays.toString(report.values), 1, Integer::sum);
        assertEquals(sent, received, "the reports that reached the UPS");
    }

    /** Message {@code round} of a thread: its tag, the round, then bytes up to the length. */
    private static byte[] message(int tag, int round, int length) {
        byte[] message = new byte[length];
        Arrays.fill(message, (byte) round);
        message[0] = (byte) tag;
        return message;
    }

    /** Makes the exchanges and returns a line for each answer that was not the echo of its own message. */
    private static List<String> exchanges(Ups ups, CountDownLatch start, int rounds, int tag, int length) {
        List<String> wrong = new ArrayList<>();
        try {
            if (!start.await(PATIENCE_MS, TimeUnit.MILLISECONDS))
                return List.of("no start");
            for (int i = 0; i < rounds; ++i) {
                byte[] message = message(tag, i, length);
                byte[] answer = ups.exchange(message);
                if (!Arrays.equals(echoAnswer(message), answer))
                    wrong.add(Integer.toHexString(tag) + " round " + i + ": " + Arrays.toString(answer));
            }
        } catch (UpsException | InterruptedException error) {
            wrong.add(Integer.toHexString(tag) + ": " + error);
        }
        return wrong;
    }

    @Test
    void aClosedObjectsExchangeIsClosed() throws Exception {
        emulator.addEchoingUps();
        Ups ups = open();
        ups.close();
        ups.close();

        UpsException failure = failure("exchange", () -> ups.exchange(new byte[] {0x01}));

        assertEquals(Reason.CLOSED, failure.reason());
        assertEquals(0, emulator.outputReports(HIDDEV0).size(), "reports sent");
    }

    @Test
    void closingWhileAnExchangeWaitsInTheKernelReturnsWithin2500Ms() throws Exception {
        emulator.addEchoingUps();
        Ups ups = open();
        int made = Ups.nativeObjectsMade();
        emulator.holdReports(HIDDEV0, 3000, 1);
        CompletableFuture<UpsException.Reason> exchange = CompletableFuture.supplyAsync(() -> {
            try {
                ups.exchange(new byte[] {0x01});
                return null;
            } catch (UpsException failure) {
                return failure.reason();
            }
        });
        assertTrue(emulator.waitForHeldReport(HIDDEV0, PATIENCE_MS), "the write did not reach the kernel");

        long start = System.nanoTime();
        within("close", () -> { ups.close(); return null; });
        long closeMillis = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);

        assertTrue(closeMillis < 2500, "close took " + closeMillis + " ms");
        assertEquals(Reason.CLOSED, exchangeResult(exchange));
        // The native object went back to the pool once, when the exchange left it: the next open takes it
        // and makes none, and the one after gets a native object of its own (two descriptors on the node).
        Ups next = open();
        assertEquals(made, Ups.nativeObjectsMade(), "native objects made");
        Ups another = open();
        assertEquals(2, emulator.openCount(HIDDEV0), "descriptors of the node open for two objects");
        assertArrayEquals(echoAnswer(new byte[] {0x02}), within("exchange", () -> next.exchange(new byte[] {0x02})));
        assertArrayEquals(echoAnswer(new byte[] {0x03}), within("exchange", () -> another.exchange(new byte[] {0x03})));
    }

    private static UpsException.Reason exchangeResult(CompletableFuture<UpsException.Reason> exchange)
            throws InterruptedException, ExecutionException {
        try {
            return exchange.get(PATIENCE_MS, TimeUnit.MILLISECONDS);
        } catch (java.util.concurrent.TimeoutException hung) {
            throw new AssertionError("the exchange did not end within " + PATIENCE_MS + " ms after the close");
        }
    }
}
