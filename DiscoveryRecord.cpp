// Making the discovery record of one UPS from what its hiddev node reports.
#include "DiscoveryRecord.h"

#include <cstdio>
#include <cstring>

size_t CopySerialText(const char* aValue, size_t aValueSize, char* aSerial)
{
    const size_t kSerialCapacity = sizeof(UPSDiscoveryInfo::m_SerialNumber);
    size_t length = strnlen(aValue, aValueSize < kSerialCapacity - 1 ? aValueSize : kSerialCapacity - 1);
    std::memcpy(aSerial, aValue, length);
    aSerial[length] = '\0';
    return length;
}

void FillDiscoveryRecord(UPSDiscoveryInfo* aRecord, short aVendor, short aProduct, const char* aSerial)
{
    std::memset(aRecord, 0, sizeof *aRecord);
    // snprintf bounds the text to the field: 254 characters and the zero.
    std::snprintf(aRecord->m_DevicePathInfo, sizeof aRecord->m_DevicePathInfo, "HID\\Vid_%04x&Pid_%04x\\%s\n",
                  static_cast<unsigned>(static_cast<int>(aVendor)), static_cast<unsigned>(static_cast<int>(aProduct)),
                  aSerial);
    std::memcpy(aRecord->m_SerialNumber, aSerial, strnlen(aSerial, sizeof aRecord->m_SerialNumber - 1));
}
