package com.norvia.usb;

import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;

/** The API's discovery: every UPS the library finds, with the USB address each had when it was found. */
final class Discovery {
    /** One UPS found, and the USB device it was then (null when the kernel did not say). */
    record Found(UpsDevice device, UsbAddress address) {
    }

    private Discovery() {
    }

    /**
     * Runs one discovery: every UPS, in the order of its node's number. Probes that run at once from several
     * threads each give their own result.
     */
    static List<Found> run() throws UpsException {
        Library.host();  // loads the library, or says why it cannot be
        String[] fields;
        synchronized (Library.DISCOVERY_LOCK) {  // it puts a new list of discovered nodes in the library
            fields = DeviceNatives.discover();
        }
        List<Found> found = new ArrayList<>();
        if (fields == null)
            return found;
        for (int at = 0; at + DeviceNatives.DISCOVERY_FIELDS <= fields.length; at += DeviceNatives.DISCOVERY_FIELDS) {
            Path node = Paths.get(fields[at]);
            UpsDevice device = new UpsDevice(node, fields[at + 1], fields[at + 2], Integer.parseInt(fields[at + 3]),
                    Integer.parseInt(fields[at + 4]));
            found.add(new Found(device, UsbAddress.ofPacked(Long.parseLong(fields[at + 5]))));
        }
        return found;
    }
}
