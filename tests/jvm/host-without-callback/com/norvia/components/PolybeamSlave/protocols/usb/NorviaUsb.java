package com.norvia.components.PolybeamSlave.protocols.usb;

/**
 * A host class NorviaUsb that declares the discovery natives but has no addPowerDevice callback. It is
 * put ahead of norvia-host.jar on the class path of a child JVM, so that the library's method lookup on
 * discovery fails.
 */
public class NorviaUsb {
    static {
        System.loadLibrary("NorviaUsb");
    }

    public native int enumPowerDevicesNative();

    public native int installNativeDIFX(String aFullInfFileName);

    public native int installNative(String aFullInfFileName);

    public native int uninstallNative(String aFullInfFileName);
}
