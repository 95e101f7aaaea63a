// Discovery: the hiddev nodes probed for the supported UPS, the discovery records, and the list of the
// node paths the last discovery found.
#include "DiscoveryRecord.h"
#include "Immortal.h"
#include "Locks.h"
#include "NodeListing.h"
#include "UsbUps.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace
{
// Ends in a slash because the probe cuts this prefix off a path to get the bare node name for
// sysfs: "/dev/usb/hiddev0" less its 9 characters leaves "hiddev0".
const char* const kDeviceDirectory = "/dev/usb/";
const unsigned kSerialNumberUsage = 0x008400FF;  // iSerialNumber (0xFF) on the Power Device page (0x84)

// Reads the serial text through the iSerialNumber usage; "Unknown" when the
// device has none or the string cannot be had.
void ReadSerialText(int aDeviceHandle, char* aSerial)
{
    hiddev_usage_ref usage;
    std::memset(&usage, 0, sizeof usage);
    usage.report_type = HID_REPORT_TYPE_FEATURE;
    // With the report ID unknown, the kernel finds the report by the usage code and fills in the
    // rest, so no report number is needed here.
    usage.report_id = HID_REPORT_ID_UNKNOWN;
    usage.usage_code = kSerialNumberUsage;
    if (ioctl(aDeviceHandle, HIDIOCGUSAGE, &usage) == 0)
    {
        hiddev_string_descriptor text;
        std::memset(&text, 0, sizeof text);
        text.index = usage.value;
        // Success is the length of the string, not 0, hence >= here where the usage call is
        // compared with == 0.
        if (ioctl(aDeviceHandle, HIDIOCGSTRING, &text) >= 0)
        {
            CopySerialText(text.value, sizeof text.value, aSerial);
            return;
        }
    }
    std::strcpy(aSerial, "Unknown");
}

// The node paths found by the last enumeration.
struct PathList
{
    Mutex mutex;
    std::vector<std::string> paths GUARDED_BY(mutex);
};

}  // namespace

void UsbUps::AddPath(const char* path)
{
    PathList& list = Immortal<PathList>();
    MutexLock lock(list.mutex);
    list.paths.emplace_back(path);
}

void UsbUps::ClearPaths()
{
    PathList& list = Immortal<PathList>();
    MutexLock lock(list.mutex);
    list.paths.clear();
}

char* UsbUps::GetPath()
{
    PathList& list = Immortal<PathList>();
    MutexLock lock(list.mutex);
    return list.paths.empty() ? nullptr : &list.paths.front()[0];
}

std::vector<std::string> UsbUps::DiscoveredPaths()
{
    PathList& list = Immortal<PathList>();
    MutexLock lock(list.mutex);
    return list.paths;
}

// Returns a copy made under the lock, so the caller's path outlasts a later discovery that
// replaces the list. Empty when nothing was found.
std::string UsbUps::FirstPath()
{
    PathList& list = Immortal<PathList>();
    MutexLock lock(list.mutex);
    return list.paths.empty() ? std::string() : list.paths.front();
}

int UsbUps::EnumPowerDevices(int aSizeArray, UPSDiscoveryInfo** ppDiscoveryInfoArray)
{
    // Without room for a record nothing is probed, but the path list is still emptied, as after a
    // discovery that found nothing.
    if (aSizeArray == 0 || ppDiscoveryInfoArray == nullptr)
    {
        ClearPaths();
        return 0;
    }
    // The caller passes the address of its first record.
    UPSDiscoveryInfo* records = reinterpret_cast<UPSDiscoveryInfo*>(ppDiscoveryInfoArray);
    const std::vector<DiscoveredUps> found = DiscoverPowerDevices(aSizeArray);
    // DiscoverPowerDevices stops at aSizeArray entries, so this stays inside the caller's array;
    // records past the returned count are left untouched.
    for (size_t i = 0; i < found.size(); ++i)
        records[i] = found[i].record;
    return static_cast<int>(found.size());
}

// Narrows the listed nodes by sysfs vendor first, then by what the opened device itself reports,
// and records each match. The early returns empty the path list, while a completed probe replaces
// it even when it found nothing.
std::vector<DiscoveredUps> UsbUps::DiscoverPowerDevices(int aMost)
{
    std::vector<DiscoveredUps> found;
    if (aMost < 1)
    {
        ClearPaths();
        return found;
    }
    try
    {
        if (!Poco::File(kDeviceDirectory).exists())
        {
            ClearPaths();
            LogDebug(LOG_INFO, "No HID devices attached.");
            return found;
        }
    }
    catch (const Poco::Exception& error)
    {
        ClearPaths();
        LogDebug(LOG_ERROR, "Cannot list %s: %s", kDeviceDirectory, error.displayText().c_str());
        return found;
    }

    // The new list is made aside: an opening meanwhile still finds the last one's UPS.
    std::vector<std::string> paths;
    for (const std::string& path : ListHiddevNodes(kDeviceDirectory))
    {
        // Checked before the node is touched: with aMost 5, nothing after the fifth match is
        // opened or logged.
        if (static_cast<int>(found.size()) >= aMost)
            break;
        // Another vendor's device is never opened (nor logged): sysfs tells without touching it.
        const int vendor = SysfsVendorOf(path.substr(std::strlen(kDeviceDirectory)));
        // A vendor of -1 means sysfs gave no answer; such a node is opened and judged by
        // HIDIOCGDEVINFO below.
        if (vendor >= 0 && vendor != kSupportedVendorID)
            continue;

        LogDebug(LOG_DEBUG, "Opening file: %s", path.c_str());
        int node = open(path.c_str(), O_RDWR);
        if (node < 0)
        {
            // Saved first, since the log sink called by the next line may change errno.
            int error = errno;
            LogDebug(LOG_ERROR, "Failed to open file: %s", path.c_str());
            LogDebug(LOG_ERROR, "%s", std::strerror(error));
            continue;
        }

        hiddev_devinfo info;
        std::memset(&info, 0, sizeof info);
        if (ioctl(node, HIDIOCGDEVINFO, &info) < 0)
        {
            LogDebug(LOG_ERROR, "Error retrieving HIDIOCGDEVINFO: %s", std::strerror(errno));
            close(node);
            continue;
        }
        LogDebug(LOG_INFO, "Got HIDIOCGDEVINFO!");
        // The kernel's vendor field is a signed 16-bit number: an ID of 0x8001 arrives as -32767
        // and would not equal a positive constant without the cast.
        if (static_cast<USHORT>(info.vendor) != kSupportedVendorID)
        {
            close(node);
            continue;
        }

        // Pushed together with the entry in found, so both lists keep the same order and length.
        paths.push_back(path);
        // Has the kernel fetch the device's current report values, so it must come before
        // ReadSerialText reads the string index from one of them.
        ioctl(node, HIDIOCINITREPORT, 0);
        // CopySerialText writes up to this field's size, its closing zero included, so the buffer
        // must not be smaller.
        char serial[sizeof(UPSDiscoveryInfo::m_SerialNumber)];
        ReadSerialText(node, serial);
        found.emplace_back();
        DiscoveredUps& ups = found.back();
        ups.path = path;
        FillDiscoveryRecord(&ups.record, info.vendor, info.product, serial);
        ups.vendorID = static_cast<USHORT>(info.vendor);
        ups.productID = static_cast<USHORT>(info.product);
        ups.address = UsbAddress{static_cast<int>(info.busnum), static_cast<int>(info.devnum),
                                 static_cast<int>(info.ifnum)};
        close(node);
    }
    {
        PathList& list = Immortal<PathList>();
        MutexLock lock(list.mutex);
        // Swapped in whole under the lock, so readers see either the old list or the new one; the
        // old strings are freed after the lock is let go.
        list.paths.swap(paths);
    }
    LogDebug(LOG_DEBUG, "UsbUps::EnumPowerDevices() returned %d", static_cast<int>(found.size()));
    return found;
}
