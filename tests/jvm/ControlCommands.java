import com.norvia.usb.testing.EmulatedUps;
import com.norvia.usb.testing.EmulatedUpsException;

import java.nio.file.Files;
import java.nio.file.Path;

/**
 * Sends each argument as one command to the control socket of the norvia-emulate that runs it, and prints
 * "COMMAND -> REPLY" (what follows "ok"), or "COMMAND -> refused: MESSAGE"; "node" prints whether
 * /dev/usb/hiddev0 is there; "wait-spoken N" waits (at most 5 s) until the UPS has sent N reports of its own
 * and prints "wait-spoken N -> reached", or how many it had. Run as a single source file by check_emulate.sh.
 */
public class ControlCommands {
    private static String waitSpoken(EmulatedUps emulated, long count) throws Exception {
        long deadline = System.nanoTime() + 5_000_000_000L;
        long spoken;
        while ((spoken = emulated.reportsSpoken()) < count) {
            if (System.nanoTime() > deadline)
                return "only " + spoken + " after 5 s";
            Thread.sleep(10);
        }
        return "reached";
    }

    public static void main(String[] args) throws Exception {
        EmulatedUps emulated = EmulatedUps.fromEnvironment();
        for (String command : args) {
            if (command.equals("node")) {
                System.out.println("node -> " + (Files.exists(Path.of("/dev/usb/hiddev0")) ? "listed" : "gone"));
                continue;
            }
            try {
                if (command.startsWith("wait-spoken ")) {
                    System.out.println(command + " -> " + waitSpoken(emulated, Long.parseLong(command.substring(12))));
                    continue;
                }
                System.out.println(command + " -> " + emulated.send(command));
            } catch (EmulatedUpsException refused) {
                System.out.println(command + " -> refused: " + refused.getMessage());
            }
        }
    }
}
