import com.norvia.usb.testing.EmulatedUps;
import com.norvia.usb.testing.EmulatedUpsException;

import java.nio.file.Files;
import java.nio.file.Path;

/**
 * Sends each argument as one command to the control socket of the norvia-emulate that runs it, and prints
 * "COMMAND -> REPLY" (what follows "ok"), or "COMMAND -> refused: MESSAGE"; "node" prints whether
 * /dev/usb/hiddev0 is there. Run as a single source file by check_emulate.sh.
 */
public class ControlCommands {
    public static void main(String[] args) {
        EmulatedUps emulated = EmulatedUps.fromEnvironment();
        for (String command : args) {
            if (command.equals("node")) {
                System.out.println("node -> " + (Files.exists(Path.of("/dev/usb/hiddev0")) ? "listed" : "gone"));
                continue;
            }
            try {
                System.out.println(command + " -> " + emulated.send(command));
            } catch (EmulatedUpsException refused) {
                System.out.println(command + " -> refused: " + refused.getMessage());
            }
        }
    }
}
