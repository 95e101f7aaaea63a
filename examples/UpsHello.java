// A user's own program: finds the first Norvia UPS, sends 01 02 0a and prints the start of the answer row.
// Run it against an emulated UPS (see the README):
//   build/norvia-emulate -- java -Djava.library.path=build -cp build/norvia-host.jar examples/UpsHello.java
import com.norvia.components.PolybeamSlave.protocols.usb.NorviaUsb;
import com.norvia.components.PolybeamSlave.protocols.usb.UsbUps;

import java.nio.ByteBuffer;
import java.util.List;

public class UpsHello {
    public static void main(String[] args) {
        List<NorviaUsb.Device> devices = new NorviaUsb().discover();
        if (devices.isEmpty()) {
            System.out.println("no UPS");
            return;
        }
        UsbUps ups = new UsbUps();
        long handle = ups.create(devices.get(0).pathText, devices.get(0).serial);
        if (!ups.openPowerDevice(handle)) {
            System.out.println("cannot open the UPS");
            return;
        }
        try {
            ups.writeMultiByteMessage(handle, new byte[] {0x01, 0x02, 0x0a});
            ByteBuffer row = ups.readPolybeamRow(handle);  // valid until the next read: copy it
            System.out.printf("UPS %s answered: %s%n", devices.get(0).serial,
                    row == null ? "nothing" : String.format("%02x %02x %02x %02x ...",
                            row.get(0), row.get(1), row.get(2), row.get(3)));
        } finally {
            ups.closePowerDevice(handle);
        }
    }
}
