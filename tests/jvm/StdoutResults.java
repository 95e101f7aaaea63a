import com.norvia.usb.Ups;

import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.PrintStream;

/**
 * A command-line tool's result line beside the library's own lines, as the API's package page and README.Debian
 * describe it: {@code system-out} prints it on System.out; {@code set-out} prints it on the System.out it found,
 * after System.setOut to standard error; {@code fd3} prints it on /dev/fd/3, appending.
 */
public class StdoutResults {
    public static void main(String[] args) throws IOException, InterruptedException {
        PrintStream results = System.out;
        switch (args[0]) {
            case "system-out" -> { }
            case "set-out" -> System.setOut(new PrintStream(new FileOutputStream(FileDescriptor.err), true));
            case "fd3" -> results = new PrintStream(new FileOutputStream("/dev/fd/3", true), true);
            default -> throw new IllegalArgumentException(args[0]);
        }
        try (Ups ups = Ups.openFirst()) {
            byte[] answer = ups.exchange(new byte[] {0x01, 0x02, 0x0a});
            results.printf("result: %02x %02x %02x%n", answer[0], answer[1], answer[2]);
        }
    }
}
