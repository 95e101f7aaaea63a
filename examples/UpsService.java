// A user's own service: asks the first Norvia UPS for its status once a second for as long as it runs, and
// copes with whatever the UPS does meanwhile: absent at the start, silent a while, unplugged, plugged in
// again, replaced by another UPS, refusing messages. The loop in run() is the one that the Java API's
// package description quotes; the JVM tests run this very class against the emulated UPS.
// Run it against an emulated UPS that is unplugged after 5 s, and stop it with Ctrl-C; with the packages
// libnorviausb-java and norvia-emulate installed:
//   norvia-emulate --unplug-after 5 -- java -cp /usr/share/java/norvia-usb.jar UpsService.java
// or from a build of the source tree:
//   build/norvia-emulate --unplug-after 5 -- java -Djava.library.path=build -cp build/norvia-host.jar \
//       examples/UpsService.java
package com.norvia.examples;

import com.norvia.usb.Ups;
import com.norvia.usb.UpsException;

import java.time.Duration;
import java.util.function.Consumer;

public final class UpsService implements Runnable {
    private static final byte[] POLL = {0x01, 0x02, 0x0a};

    private final Duration period;
    private final Consumer<byte[]> answers;
    private final Consumer<String> events;

    /**
     * @param period the time between two rounds, and how long a reconnect waits for the UPS in one round
     * @param answers gets each answer's 63 data bytes
     * @param events gets a line for each thing the service did or met
     */
    public UpsService(Duration period, Consumer<byte[]> answers, Consumer<String> events) {
        this.period = period;
        this.answers = answers;
        this.events = events;
    }

    public static void main(String[] args) {
        new UpsService(Duration.ofSeconds(1), answer -> System.out.printf("status: %02x %02x %02x ...%n",
                answer[0], answer[1], answer[2]), System.out::println).run();
    }

    /** Runs until its thread is interrupted, or until the object is closed by another thread. */
    @Override
    public void run() {
        // The service loop, as the package description of com.norvia.usb quotes it:
        Ups ups = null;
        boolean reopen = false;
        try {
            while (!Thread.currentThread().isInterrupted()) {
                try {
                    if (ups == null) {
                        ups = Ups.openFirst();         // absent at the start: NO_UPS, and again next round
                        report("talking to " + ups.device());
                    } else if (ups.isUnplugged() || reopen) {
                        ups.reconnect(period);         // waits a round for the same UPS, at whichever node
                        reopen = false;
                        report("talking to " + ups.device());
                    }
                    handle(ups.exchange(POLL));
                } catch (UpsException failure) {
                    switch (failure.reason()) {
                        case LIBRARY_NOT_LOADABLE -> throw new IllegalStateException(failure.getMessage(), failure);
                        case CLOSED, INTERRUPTED -> {  // closed or stopped from another thread: the service ends
                            return;
                        }
                        case WRITE_FAILED -> reopen = true;  // present but refusing: open it anew next round
                        case NO_UPS -> {  // not back within a round: next round opens whichever UPS is first
                            if (ups != null)
                                ups.close();
                            ups = null;
                        }
                        default -> { }  // UNPLUGGED, NO_ANSWER, ...: try again next round
                    }
                    report(failure.reason() + ": " + failure.getMessage().lines().findFirst().orElse(""));
                }
                Thread.sleep(period.toMillis());
            }
        } catch (InterruptedException stop) {
            Thread.currentThread().interrupt();  // stopped while it waited: keep the status for the caller
        } finally {
            if (ups != null)
                ups.close();
        }
        // End of the quoted loop.
    }

    private void handle(byte[] answer) {
        answers.accept(answer);
    }

    private void report(String event) {
        events.accept(event);
    }
}
