package com.norvia.usb;

import com.norvia.components.PolybeamSlave.protocols.usb.NorviaUsb;
import com.norvia.components.PolybeamSlave.protocols.usb.UsbUps;

import java.util.List;

/**
 * The reference host classes, reached so that a library that cannot be loaded becomes
 * {@link UpsException.Reason#LIBRARY_NOT_LOADABLE}: the first use of a host class throws
 * {@link UnsatisfiedLinkError}, every later one {@link NoClassDefFoundError}.
 */
final class Library {
    private static volatile UsbUps host;

    /**
     * Every discovery of the process runs under this lock, and so does whatever reads the library's list of
     * discovered nodes after one: each discovery puts a new list in the last one's place.
     */
    static final Object DISCOVERY_LOCK = new Object();

    private Library() {
    }

    /** The one device host of the API (it holds no state, so one serves every handle). */
    static UsbUps host() throws UpsException {
        UsbUps known = host;
        if (known != null)
            return known;
        try {
            known = new UsbUps();
        } catch (LinkageError error) {
            throw UpsException.libraryNotLoadable(error);
        }
        host = known;
        return known;
    }

    /**
     * Runs one discovery of the host classes. The caller holds {@link #DISCOVERY_LOCK}: discovery and the host
     * classes' open share the library's list of discovered nodes.
     */
    static List<NorviaUsb.Device> discover() throws UpsException {
        try {
            return new NorviaUsb().discover();
        } catch (LinkageError error) {
            throw UpsException.libraryNotLoadable(error);
        }
    }
}
