import com.norvia.usb.Ups;
import com.norvia.usb.UpsException;

import java.util.logging.Logger;

/**
 * A user's program that keeps the UPS open while norvia-emulate unplugs it (--unplug-after-reports 2: with
 * its second message): it exchanges until an exchange fails (at most 10 s), and prints "before -> answered"
 * and "after -> REASON, isUnplugged BOOLEAN". Run as a single source file by check_emulate.sh.
 */
public class UnplugAfter {
    /** Held, as java.util.logging keeps loggers by weak reference: the API's lines are not printed. */
    private static final Logger API_LOG = Logger.getLogger("com.norvia.usb");

    public static void main(String[] args) throws Exception {
        API_LOG.setUseParentHandlers(false);
        byte[] message = {0x01, 0x02, 0x0a};
        try (Ups ups = Ups.openFirst()) {
            System.out.println("before -> answered " + (ups.exchange(message)[2] == 0x0a));
            long deadline = System.nanoTime() + 10_000_000_000L;
            while (System.nanoTime() < deadline) {
                try {
                    ups.exchange(message);
                } catch (UpsException failure) {
                    System.out.println("after -> " + failure.reason() + ", isUnplugged " + ups.isUnplugged());
                    return;
                }
                Thread.sleep(20);
            }
            System.out.println("after -> still answering after 10 s");
            System.exit(1);
        }
    }
}
