// The discovery record of one UPS, and its making from what its hiddev node reports.
#ifndef NORVIA_DISCOVERY_RECORD_H
#define NORVIA_DISCOVERY_RECORD_H

#include "WindowsTypes.h"

#include <cstddef>

// One device found by EnumPowerDevices.
struct UPSDiscoveryInfo
{
    CHAR m_DevicePathInfo[255];  // "HID\\Vid_%04x&Pid_%04x\\<serial>\n", zero-terminated
    CHAR m_SerialNumber[256];    // the device's serial text, or "Unknown"
};

// Copies the serial text that the kernel returned in a string descriptor's value
// (aValueSize bytes, possibly without a terminating zero) into aSerial, a buffer of
// 256 bytes: at most 255 bytes, always zero-terminated. Returns its length.
size_t CopySerialText(const char* aValue, size_t aValueSize, char* aSerial);

// Clears the record and writes "HID\Vid_%04x&Pid_%04x\<serial>\n" (cut after 254
// characters) and the serial text. The IDs are the kernel's signed 16-bit fields:
// one of 0x8000 or above prints as the eight digits of its sign extension.
void FillDiscoveryRecord(UPSDiscoveryInfo* aRecord, short aVendor, short aProduct, const char* aSerial);

#endif
