package com.norvia.usb;

import com.norvia.components.PolybeamSlave.protocols.usb.NorviaUsb;
import com.norvia.components.PolybeamSlave.protocols.usb.UsbUps;

import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Objects;

/**
 * One UPS that a discovery found: the hiddev node it is at, and its record (the device-path text and the
 * serial, as the host classes' discovery reports them).
 *
 * @param node the node, e.g. {@code /dev/usb/hiddev1}
 * @param pathText the device-path text as reported, e.g. {@code HID\Vid_0b2c&Pid_0001\SN0001} and a newline
 * @param serial the serial text, or {@code Unknown}
 */
public record FoundUps(Path node, String pathText, String serial) {
    /** The most UPSes that one discovery of the host classes reports. */
    public static final int MOST = 5;

    /**
     * Makes a record; nothing may be null.
     *
     * @param node the node
     * @param pathText the device-path text as reported
     * @param serial the serial text
     */
    public FoundUps {
        Objects.requireNonNull(node, "node");
        Objects.requireNonNull(pathText, "pathText");
        Objects.requireNonNull(serial, "serial");
    }

    /**
     * Runs one discovery of the host classes ({@code NorviaUsb.discover()}) and gives what it reports, each UPS
     * with its node, in the order of the node's number: the first is the one that the host classes'
     * {@code openPowerDevice} opens, and {@link Ups#openFirst()} too. At most {@value #MOST}, as the host
     * classes' discovery reports ({@link Ups#list()} gives every UPS). The discovery and the read of the library's list
     * of discovered nodes that follows it run under the API's discovery lock, so that no other discovery of
     * the process comes between. Blocks for the discovery (it opens each node that may hold a UPS, a few
     * milliseconds).
     *
     * @return the UPSes found, possibly none
     * @throws UpsException {@link UpsException.Reason#LIBRARY_NOT_LOADABLE}
     */
    public static List<FoundUps> discover() throws UpsException {
        List<NorviaUsb.Device> devices;
        String[] nodes;
        synchronized (Library.DISCOVERY_LOCK) {
            devices = Library.discover();
            nodes = DeviceNatives.discoveredNodes();
        }
        List<FoundUps> found = new ArrayList<>();
        // The path list and the records come from the same discovery, in one order; a host callback that
        // threw ends the records early.
        for (int i = 0; i < Math.min(devices.size(), nodes.length); ++i)
            found.add(new FoundUps(Paths.get(nodes[i]), devices.get(i).pathText, devices.get(i).serial));
        return found;
    }

    /**
     * Opens an object of the host classes on this UPS's node, as their {@code openPowerDevice} opens the
     * first UPS of the last discovery (with the same checks, waits and log lines). Blocks for the open.
     *
     * @param host the host classes' device object whose natives made the handle
     * @param handle a handle that {@code host.create} returned
     * @return true when the object is open on return
     */
    public boolean openOn(UsbUps host, long handle) {
        Objects.requireNonNull(host, "host");
        return DeviceNatives.openAt(handle, node.toString());
    }
}
