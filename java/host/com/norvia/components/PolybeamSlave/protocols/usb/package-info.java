/**
 * The reference Java host of libNorviaUsb.so: {@link com.norvia.components.PolybeamSlave.protocols.usb.NorviaUsb}
 * finds the UPS, {@link com.norvia.components.PolybeamSlave.protocols.usb.UsbUps} opens it, sends messages and
 * reads the answer rows. The library reaches a Norvia USB UPS through the Linux kernel's hiddev interface.
 */
package com.norvia.components.PolybeamSlave.protocols.usb;
