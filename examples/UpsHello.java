// A user's own program: opens the first Norvia UPS, sends 01 02 0a and prints the start of the answer.
// Run it as a single source file against an emulated UPS, with the packages libnorviausb-java and
// norvia-emulate installed:
//   norvia-emulate -- java -cp /usr/share/java/norvia-usb.jar UpsHello.java
// or from a build of the source tree:
//   build/norvia-emulate -- java -Djava.library.path=build -cp build/norvia-host.jar examples/UpsHello.java
import com.norvia.usb.Ups;
import com.norvia.usb.UpsException;

public class UpsHello {
    public static void main(String[] args) {
        try (Ups ups = Ups.openFirst()) {
            byte[] answer = ups.exchange(new byte[] {0x01, 0x02, 0x0a});  // the answer's 63 data bytes
            System.out.printf("UPS %s answered: %02x %02x %02x %02x ...%n", ups.device().serial(),
                    answer[0], answer[1], answer[2], answer[3]);
        } catch (UpsException failure) {
            switch (failure.reason()) {
                case NO_UPS -> System.out.println("no UPS");
                case NO_ANSWER -> System.out.println("the UPS did not answer within 400 ms");
                default -> System.out.println("failed (" + failure.reason() + ")");
            }
            System.out.println(failure.getMessage());
            System.exit(1);
        }
    }
}
