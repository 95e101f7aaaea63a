import com.norvia.components.PolybeamSlave.protocols.usb.NorviaUsb;

/** Loads libNorviaUsb.so from java.library.path, runs one discovery and prints what it found. */
public final class PackagedDiscovery {
    public static void main(String[] args) {
        java.util.List<NorviaUsb.Device> devices = new NorviaUsb().discover();
        System.out.println("Discovered " + devices.size() + " UPS");
        for (NorviaUsb.Device device : devices) {
            System.out.println(device.serial + " " + device.pathText.trim());
        }
    }
}
