/**
 * A Java API for a Norvia USB UPS, over the reference host classes of libNorviaUsb.so
 * ({@link com.norvia.components.PolybeamSlave.protocols.usb.NorviaUsb},
 * {@link com.norvia.components.PolybeamSlave.protocols.usb.UsbUps}): a UPS is an {@link com.norvia.usb.Ups}
 * that is opened by discovery and closed with try-with-resources, a message's answer is a new byte array, and
 * every failure is a {@link com.norvia.usb.UpsException} whose {@link com.norvia.usb.UpsException.Reason}
 * a program can switch on and whose message says what the machine shows ({@link com.norvia.usb.Diagnosis}).
 *
 * <p>The API keeps the library's rules for the program: it makes the exchanges on one hiddev node one after
 * the other (exchanges on different UPSes run side by side), reads each answer into the object that asked,
 * counts its open objects against the library's limit of 16, and reuses native device objects (which the
 * library never frees).
 *
 * <h2>Finding and choosing a UPS</h2>
 * The library looks at every hiddev node of {@code /dev/usb}, in the order of their numbers; the kernel
 * numbers them in the order USB devices came, so after a boot or a replug a UPS can be at {@code hiddev1} or
 * later, behind another vendor's device. {@link com.norvia.usb.Ups#list()} gives every UPS found, with its
 * node, serial and IDs; {@link com.norvia.usb.Ups#open(String)} opens the one with a serial,
 * {@link com.norvia.usb.Ups#openFirst()} the one at the lowest-numbered node. A program that moves to
 * another node sees it in {@link com.norvia.usb.UpsDevice#node()}: after an unplug, a
 * {@link com.norvia.usb.Ups#reconnect(java.time.Duration)} opens the same UPS, by its serial, wherever it
 * comes back. {@link com.norvia.usb.Ups#awaitPlugged(String, java.time.Duration)} and
 * {@link com.norvia.usb.Ups#awaitUnplugged(java.time.Duration)} wait for a UPS to come or go, woken by the
 * kernel's notices, with no timer.
 *
 * <h2>Example</h2>
 * Sends {@code 01 02 0a} to the first UPS and prints the start of the answer; on a failure, says why. This is
 * {@code UpsHello.java}, which the package libnorviausb-java installs as
 * {@code /usr/share/doc/libnorviausb-java/examples/UpsHello.java}:
 * <pre>{@code
 * import com.norvia.usb.Ups;
 * import com.norvia.usb.UpsException;
 *
 * public class UpsHello {
 *     public static void main(String[] args) {
 *         try (Ups ups = Ups.openFirst()) {
 *             byte[] answer = ups.exchange(new byte[] {0x01, 0x02, 0x0a});  // the answer's 63 data bytes
 *             System.out.printf("UPS %s answered: %02x %02x %02x %02x ...%n", ups.device().serial(),
 *                     answer[0], answer[1], answer[2], answer[3]);
 *         } catch (UpsException failure) {
 *             switch (failure.reason()) {
 *                 case NO_UPS -> System.out.println("no UPS");
 *                 case NO_ANSWER -> System.out.println("the UPS did not answer within 400 ms");
 *                 default -> System.out.println("failed (" + failure.reason() + ")");
 *             }
 *             System.out.println(failure.getMessage());
 *             System.exit(1);
 *         }
 *     }
 * }
 * }</pre>
 *
 * <h2>A service that runs for months</h2>
 * A service's loop copes with whatever the UPS does: absent when the service starts ({@code NO_UPS}, tried
 * again next round), silent a while ({@code NO_ANSWER}), unplugged ({@code UNPLUGGED}: the next round
 * reconnects), plugged in again, at the same node or another (the reconnect opens the same UPS, found by
 * its serial, and {@link com.norvia.usb.Ups#device()} names its node), replaced by another UPS (a reconnect
 * that did not find it within a round is {@code NO_UPS}: the object is closed, and the next round opens the
 * first UPS there), refusing messages ({@code WRITE_FAILED}: the next round
 * opens it anew). It ends when its thread is interrupted ({@code INTERRUPTED}, or
 * {@link InterruptedException} while it waits) or when another thread closes the object ({@code CLOSED}); only
 * a library that cannot be loaded ends it with an exception. This is the loop of {@code UpsService.java}
 * (installed as {@code /usr/share/doc/libnorviausb-java/examples/UpsService.java}), which the project's tests
 * run against the emulated UPS through all of these:
 * <pre>{@code
 * Ups ups = null;
 * boolean reopen = false;
 * try {
 *     while (!Thread.currentThread().isInterrupted()) {
 *         try {
 *             if (ups == null) {
 *                 ups = Ups.openFirst();         // absent at the start: NO_UPS, and again next round
 *                 report("talking to " + ups.device());
 *             } else if (ups.isUnplugged() || reopen) {
 *                 ups.reconnect(period);         // waits a round for the same UPS, at whichever node
 *                 reopen = false;
 *                 report("talking to " + ups.device());
 *             }
 *             handle(ups.exchange(POLL));
 *         } catch (UpsException failure) {
 *             switch (failure.reason()) {
 *                 case LIBRARY_NOT_LOADABLE -> throw new IllegalStateException(failure.getMessage(), failure);
 *                 case CLOSED, INTERRUPTED -> {  // closed or stopped from another thread: the service ends
 *                     return;
 *                 }
 *                 case WRITE_FAILED -> reopen = true;  // present but refusing: open it anew next round
 *                 case NO_UPS -> {  // not back within a round: next round opens whichever UPS is first
 *                     if (ups != null)
 *                         ups.close();
 *                     ups = null;
 *                 }
 *                 default -> { }  // UNPLUGGED, NO_ANSWER, ...: try again next round
 *             }
 *             report(failure.reason() + ": " + failure.getMessage().lines().findFirst().orElse(""));
 *         }
 *         Thread.sleep(period.toMillis());
 *     }
 * } catch (InterruptedException stop) {
 *     Thread.currentThread().interrupt();  // stopped while it waited: keep the status for the caller
 * } finally {
 *     if (ups != null)
 *         ups.close();
 * }
 * }</pre>
 *
 * <h2>The library's lines on standard output</h2>
 * The native library writes a few progress lines of its own to the process's standard output:
 * {@code USING SELECT} twice for every open that succeeds (once when the open begins, and once more when the
 * node is open and the UPS answered the library's queries, just before its listening task is made; an open
 * that fails before that point writes it once, a discovery none), and its listening task's
 * {@code InputReportListeningTask: Constructed}, {@code InputReportListeningTask: starting} and, once the
 * device is closed, {@code InputReportListeningTask: finished}. Hosts may rely on them, so they stay. Native
 * code writes them to file descriptor 1, each line whole and at once, between the lines that Java's
 * {@code System.out} writes there. {@link java.lang.System#setOut(java.io.PrintStream)} does not move them: it
 * changes where {@code System.out} goes, not descriptor 1. A command-line tool whose standard output must
 * carry its own results only writes them to another descriptor, which its launcher opens on the real
 * standard output while it sends descriptor 1 (the library's lines and {@code System.out}) to standard
 * error:
 * <pre>{@code
 * # the launcher
 * exec java -cp /usr/share/java/norvia-usb.jar:/usr/share/java/mytool.jar MyTool "$@" 3>&1 1>&2
 *
 * // in MyTool: appending, so that an output file named with >> is not truncated; flushed at every line
 * PrintStream results = new PrintStream(new FileOutputStream("/dev/fd/3", true), true);
 * }</pre>
 * Under systemd the lines go to the journal with the service's own output.
 *
 * <p>With the Debian packages installed, the classes are in {@code /usr/share/java/norvia-usb.jar} and the
 * JVM finds the library by itself (no {@code -Djava.library.path}). To run a program against an emulated UPS
 * (package norvia-emulate), without the hardware:
 * {@code norvia-emulate -- java -cp /usr/share/java/norvia-usb.jar /usr/share/doc/libnorviausb-java/examples/UpsHello.java}.
 */
package com.norvia.usb;
