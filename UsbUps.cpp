// The UPS device core: the object and its logging, enumeration of the hiddev
// nodes, opening and closing a device, writing output reports and handing the
// latest row to a reader.
#include "UsbUps.h"

#include "DiscoveryRecord.h"
#include "Immortal.h"
#include "InputReportListeningTask.h"
#include "NodeListing.h"

#include <Poco/Event.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Mutex.h>
#include <Poco/TaskManager.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
const char* const kDeviceDirectory = "/dev/usb/";
const USHORT kSupportedVendorID = 0x0B2C;
const unsigned kSerialNumberUsage = 0x008400FF;  // iSerialNumber (0xFF) on the Power Device page (0x84)
const BYTE kDefaultReadReportID = 0x89;
const BYTE kDefaultWriteReportID = 0x90;
const DWORD kWriteTimeOut = 250;  // only logged (a write waits only for an owed answer)
const long kCloseTaskTimeOutMs = 2000;   // a close waits this long for the listening task and close(2)
const long kExitCloseTimeOutMs = 2000;   // the exit closes every open object within this
const long kOpeningWaitMs = 15000;       // an opening waits this long for another one of the object (which
                                         // can wait 10 s in the kernel)
const int kLogTextSize = 256;
const int kMaxDiscardReads = 32;  // of up to 64 records each

// Reads the serial text through the iSerialNumber usage; "Unknown" when the
// device has none or the string cannot be had.
void ReadSerialText(int aDeviceHandle, char* aSerial)
{
    hiddev_usage_ref usage;
    std::memset(&usage, 0, sizeof usage);
    usage.report_type = HID_REPORT_TYPE_FEATURE;
    usage.report_id = HID_REPORT_ID_UNKNOWN;
    usage.usage_code = kSerialNumberUsage;
    if (ioctl(aDeviceHandle, HIDIOCGUSAGE, &usage) == 0)
    {
        hiddev_string_descriptor text;
        std::memset(&text, 0, sizeof text);
        text.index = usage.value;
        if (ioctl(aDeviceHandle, HIDIOCGSTRING, &text) >= 0)
        {
            CopySerialText(text.value, sizeof text.value, aSerial);
            return;
        }
    }
    std::strcpy(aSerial, "Unknown");
}

// The objects whose device is open (or opening), so that process exit can close them before the task
// library's thread pool is torn down: the pool's destructor waits about 10 s for every thread that
// still runs a listening task.
struct OpenObjectSet
{
    std::mutex mutex;
    std::set<UsbUps*> objects;
};

// The node paths found by the last enumeration.
struct PathList
{
    std::mutex mutex;
    std::vector<std::string> paths;
};

}  // namespace

void UsbUps::CloseEveryOpenDevice()
{
    std::vector<UsbUps*> stillOpen;
    {
        OpenObjectSet& open = Immortal<OpenObjectSet>();
        std::lock_guard<std::mutex> lock(open.mutex);
        stillOpen.assign(open.objects.begin(), open.objects.end());
    }
    // One deadline for all: every task is told to stop first, so that they end side by side, then
    // each object is closed with what is left of the time. An object whose opening or closing holds
    // its lifecycle lock past the deadline is skipped: the process ends all the same.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExitCloseTimeOutMs);
    auto timeLeft = [deadline]() -> long {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return left.count() > 0 ? static_cast<long>(left.count()) : 0;
    };
    std::vector<std::pair<HiddevNode*, HiddevNode::PendingClose>> closing;
    for (int round = 0; round < 2; ++round)
    {
        for (UsbUps* ups : stillOpen)
        {
            try
            {
                // Throws Poco::TimeoutException when the lock is not had in time.
                Poco::FastMutex::ScopedLock lifecycle(ups->theLifecycleMutex, timeLeft());
                if (round == 0)
                    ups->BeginClosing();
                else
                    closing.emplace_back(ups->theNode.load(), ups->CloseOpenedDevice(timeLeft()));
            }
            catch (...)
            {
                // Nothing can be reported any more; the process is ending.
            }
        }
    }
    // The descriptors' close(2) calls run on threads of their own: waited for within the deadline.
    for (auto& entry : closing)
        if (entry.first != nullptr)
            entry.first->WaitClosed(entry.second, deadline);
}

namespace
{
void RememberOpenObject(UsbUps* anObject)
{
    // The task library was loaded before this library, so its pool outlives the handler.
    static std::once_flag theExitHandlerRegistered;
    std::call_once(theExitHandlerRegistered, [] { std::atexit(UsbUps::CloseEveryOpenDevice); });
    OpenObjectSet& open = Immortal<OpenObjectSet>();
    std::lock_guard<std::mutex> lock(open.mutex);
    open.objects.insert(anObject);
}

void ForgetOpenObject(UsbUps* anObject)
{
    OpenObjectSet& open = Immortal<OpenObjectSet>();
    std::lock_guard<std::mutex> lock(open.mutex);
    open.objects.erase(anObject);
}
}  // namespace

std::atomic<logFunctionPtr> UsbUps::theLogFunctionPtr{nullptr};
BYTE UsbUps::m_PolybeamRow[kDefaultInputReportByteLength] = {};
Poco::Mutex UsbUps::theRowStoreMutex;

Poco::Mutex& UsbUps::StagingMutex()
{
    static Poco::Mutex theMutex;
    return theMutex;
}

// ---------------------------------------------------------------------------
// Attributes

BOOL HidD_GetAttributes(int HidDeviceObject_handle, PHIDD_ATTRIBUTES Attributes)
{
    return HidD_GetAttributes(HidDeviceObject_handle, Attributes, nullptr);
}

BOOL HidD_GetAttributes(int HidDeviceObject_handle, PHIDD_ATTRIBUTES Attributes, hiddev_devinfo* aDeviceInfo)
{
    hiddev_devinfo dev_info;
    std::memset(&dev_info, 0, sizeof dev_info);
    if (ioctl(HidDeviceObject_handle, HIDIOCGDEVINFO, &dev_info) < 0)
    {
        UsbUps::LogDebug(LOG_ERROR, "Error retrieving HIDIOCGDEVINFO: %s\n", std::strerror(errno));
        return FALSE;
    }
    UsbUps::LogDebug(LOG_DEBUG, "HIDIOCGDEVINFO ->");
    UsbUps::LogDebug(LOG_DEBUG, "\tdev_info.busnum:\t%d", dev_info.busnum);
    UsbUps::LogDebug(LOG_DEBUG, "\tdev_info.bustype:\t%d", dev_info.bustype);
    UsbUps::LogDebug(LOG_DEBUG, "\tdev_info.devnum:\t%d", dev_info.devnum);
    UsbUps::LogDebug(LOG_DEBUG, "\tdev_info.ifnum:\t\t%d", dev_info.ifnum);
    UsbUps::LogDebug(LOG_DEBUG, "\tdev_info.vendor:\t0x%04x", static_cast<unsigned>(static_cast<int>(dev_info.vendor)));
    UsbUps::LogDebug(LOG_DEBUG, "\tdev_info.product:\t0x%04x", static_cast<unsigned>(static_cast<int>(dev_info.product)));
    UsbUps::LogDebug(LOG_DEBUG, "\tdev_info.version:\t%d", static_cast<int>(dev_info.version));
    UsbUps::LogDebug(LOG_DEBUG, "\tdev_info.num_applications:\t%d", dev_info.num_applications);
    Attributes->ProductID = static_cast<USHORT>(dev_info.product);
    Attributes->VendorID = static_cast<USHORT>(dev_info.vendor);
    Attributes->VersionNumber = static_cast<USHORT>(dev_info.version);
    if (aDeviceInfo != nullptr)
        *aDeviceInfo = dev_info;
    return TRUE;
}

int getUpsCapabilities(int /*aDeviceHandle*/)
{
    UsbUps::LogDebug(LOG_DEBUG, "getUpsCapabilities() - called");
    return TRUE;
}

// ---------------------------------------------------------------------------
// Construction and logging

UsbUps::UsbUps(LPCTSTR aDevicePath, LPCTSTR aDeviceKey)
    : m_PolybeamRowArrivedEvent(nullptr),
      _mutex(nullptr),
      pOverlappedIOBuffer(nullptr),
      thePBReadReportID(kDefaultReadReportID),
      thePBWriteReportID(kDefaultWriteReportID),
      theDevicePath(nullptr),
      theDeviceKey(nullptr),
      theDeviceHandle(-1),
      theVendorID(0),
      theProductID(0),
      theInputReportByteLength(0),
      theInputReportListeningTask(nullptr),
      theTaskAbandoned(false),
      theTaskManager(nullptr),
      theWritePerformedEvent(nullptr),
      theNode(nullptr),
      theOpening(false),
      theSession(theDeviceHandle)
{
    std::memset(theOwnRow, 0, sizeof theOwnRow);
    if (aDevicePath != nullptr)
        theDevicePath = strdup(aDevicePath);
    if (aDeviceKey != nullptr)
        theDeviceKey = strdup(aDeviceKey);
    theTaskManager = new Poco::TaskManager();
    theInputReportByteLength = kDefaultInputReportByteLength;
    pOverlappedIOBuffer = new BYTE[theInputReportByteLength + 1];
    theWritePerformedEvent = new Poco::Event(true);
    m_PolybeamRowArrivedEvent = new Poco::Event(true);
    _mutex = new Poco::Mutex();
    LogDebug(LOG_ERROR, "Shared Library built: 23/04/2013 12:01");
}

UsbUps::~UsbUps()
{
    CloseDevice();
    // Closing has ended this object's task, or given up on it; joinAll waits until
    // its pool thread has handed itself back, so a task given up on has ended too.
    theTaskManager->joinAll();
    if (theInputReportListeningTask != nullptr)
    {
        theInputReportListeningTask->release();
        theInputReportListeningTask = nullptr;
    }
    delete[] pOverlappedIOBuffer;
    pOverlappedIOBuffer = nullptr;
    if (theDevicePath != nullptr)
    {
        std::free(theDevicePath);
        theDevicePath = nullptr;
    }
    if (theDeviceKey != nullptr)
    {
        std::free(theDeviceKey);
        theDeviceKey = nullptr;
    }
    delete theTaskManager;
    delete theWritePerformedEvent;
    delete m_PolybeamRowArrivedEvent;
    delete _mutex;
}

void UsbUps::SetLogFunction(logFunctionPtr aLogFunctionPointer)
{
    theLogFunctionPtr = aLogFunctionPointer;
}

void UsbUps::LogDebug(int alogLevel, const char* formatStr, ...)
{
    logFunctionPtr sink = theLogFunctionPtr.load();
    if (sink == nullptr)
        return;
    char text[kLogTextSize];
    va_list arguments;
    va_start(arguments, formatStr);
    std::vsnprintf(text, sizeof text, formatStr, arguments);
    va_end(arguments);
    sink(alogLevel, text);
}

void UsbUps::WriteLine(const std::string& aText)
{
    std::cout << (aText + "\n") << std::flush;
}

BOOL UsbUps::IsDeviceOpen()
{
    return theDeviceHandle >= 0 ? TRUE : FALSE;
}

LPTSTR UsbUps::GetDevicePath()
{
    return theDevicePath;
}

LPTSTR UsbUps::GetDeviceKey()
{
    return theDeviceKey;
}

PVOID UsbUps::GetData(LPCTSTR /*aUsagePath*/, INT /*aDataType*/)
{
    return nullptr;
}

PVOID UsbUps::GetDataRange(LPCTSTR /*aUsagePath*/, INT /*anEndPoint*/)
{
    return nullptr;
}

BOOL UsbUps::SetData(LPCTSTR /*aUsagePath*/, LPCTSTR /*aValue*/, INT /*aDataType*/)
{
    return FALSE;
}

BOOL UsbUps::GetReport(BYTE /*aNumBytes*/, BYTE* /*aByteArray*/)
{
    return FALSE;
}

// ---------------------------------------------------------------------------
// Enumeration

void UsbUps::AddPath(const char* path)
{
    PathList& list = Immortal<PathList>();
    std::lock_guard<std::mutex> lock(list.mutex);
    list.paths.emplace_back(path);
}

void UsbUps::ClearPaths()
{
    PathList& list = Immortal<PathList>();
    std::lock_guard<std::mutex> lock(list.mutex);
    list.paths.clear();
}

char* UsbUps::GetPath()
{
    PathList& list = Immortal<PathList>();
    std::lock_guard<std::mutex> lock(list.mutex);
    return list.paths.empty() ? nullptr : &list.paths.front()[0];
}

std::vector<std::string> UsbUps::DiscoveredPaths()
{
    PathList& list = Immortal<PathList>();
    std::lock_guard<std::mutex> lock(list.mutex);
    return list.paths;
}

std::string UsbUps::FirstPath()
{
    PathList& list = Immortal<PathList>();
    std::lock_guard<std::mutex> lock(list.mutex);
    return list.paths.empty() ? std::string() : list.paths.front();
}

int UsbUps::EnumPowerDevices(int aSizeArray, UPSDiscoveryInfo** ppDiscoveryInfoArray)
{
    if (aSizeArray == 0 || ppDiscoveryInfoArray == nullptr)
    {
        ClearPaths();
        return 0;
    }
    // The caller passes the address of its first record.
    UPSDiscoveryInfo* records = reinterpret_cast<UPSDiscoveryInfo*>(ppDiscoveryInfoArray);
    const std::vector<DiscoveredUps> found = DiscoverPowerDevices(aSizeArray);
    for (size_t i = 0; i < found.size(); ++i)
        records[i] = found[i].record;
    return static_cast<int>(found.size());
}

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
        if (static_cast<int>(found.size()) >= aMost)
            break;
        // Another vendor's device is never opened (nor logged): sysfs tells without touching it.
        const int vendor = SysfsVendorOf(path.substr(std::strlen(kDeviceDirectory)));
        if (vendor >= 0 && vendor != kSupportedVendorID)
            continue;

        LogDebug(LOG_DEBUG, "Opening file: %s", path.c_str());
        int node = open(path.c_str(), O_RDWR);
        if (node < 0)
        {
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
        if (static_cast<USHORT>(info.vendor) != kSupportedVendorID)
        {
            close(node);
            continue;
        }

        paths.push_back(path);
        ioctl(node, HIDIOCINITREPORT, 0);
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
        std::lock_guard<std::mutex> lock(list.mutex);
        list.paths.swap(paths);
    }
    LogDebug(LOG_DEBUG, "UsbUps::EnumPowerDevices() returned %d", static_cast<int>(found.size()));
    return found;
}

// ---------------------------------------------------------------------------
// Open and close

namespace
{
// Opens the node for reading without blocking: the listening pass waits in poll(), where a close can
// wake it, and a read that finds the records gone (another reader took them) answers EAGAIN instead
// of blocking. -1 when it cannot be had. Both calls can wait in the kernel (up to 10 s, while a
// write to the node is in HIDIOCSREPORT): no lock is held here.
int OpenNodeDescriptor(const char* aPath)
{
    int node = open(aPath, O_RDWR);
    if (node < 0)
    {
        perror("evdev open");
        return -1;
    }
    int flags = fcntl(node, F_GETFL);
    if (flags < 0 || fcntl(node, F_SETFL, flags | O_NONBLOCK) < 0)
    {
        int error = errno;
        close(node);
        errno = error;
        perror("evdev open");
        return -1;
    }
    return node;
}

std::chrono::steady_clock::time_point CloseDeadline()
{
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseTaskTimeOutMs);
}
}  // namespace

BOOL UsbUps::OpenDevice()
{
    return OpenDeviceAt(nullptr);
}

BOOL UsbUps::OpenDeviceAt(const char* aNodePath)
{
    WriteLine("USING SELECT");
    std::string path;
    {
        Poco::FastMutex::ScopedLock lifecycle(theLifecycleMutex);
        while (theOpening)
        {
            // Another thread's opening waits in the kernel: its outcome is this one's.
            if (!theOpeningEnded.tryWait(theLifecycleMutex, kOpeningWaitMs))
            {
                LogDebug(LOG_ERROR, "UsbUps::OpenDevice() - another opening of this object has not ended");
                return FALSE;
            }
        }
        const ExchangeSession::Phase phase = SessionPhase();  // changes only under the lifecycle lock
        if (phase == ExchangeSession::Phase::Open)
        {
            LogDebug(LOG_DEBUG, "UsbUps::OpenDevice() - Device already open");
            return TRUE;
        }
        if (phase == ExchangeSession::Phase::Closing)
            CloseOpenedDevice(kCloseTaskTimeOutMs);  // the exit began closing it and ran out of time
        path = aNodePath != nullptr ? std::string(aNodePath) : FirstPath();
        if (path.empty())
        {
            LogDebug(LOG_DEBUG, "Enumeration not previously run, or no devices detected.");
            return FALSE;
        }
        {
            Poco::Mutex::ScopedLock exchangeLock(*_mutex);
            theSession.BeginOpening();
        }
        theOpening = true;
        RememberOpenObject(this);  // so that the exit cancels the opening too
    }

    // Without the lifecycle lock: a close meanwhile closes the session and returns.
    const int node = OpenNodeDescriptor(path.c_str());
    if (node >= 0)
        LogDebug(LOG_DEBUG, "UsbUps::OpenDevice() -> theDeviceHandle = %d", node);
    HIDD_ATTRIBUTES attributes;
    std::memset(&attributes, 0, sizeof attributes);
    attributes.Size = sizeof attributes;
    hiddev_devinfo info;
    std::memset(&info, 0, sizeof info);
    const bool haveAttributes = node >= 0 && HidD_GetAttributes(node, &attributes, &info);
    UsbAddress address;
    if (haveAttributes)
        address = UsbAddress{static_cast<int>(info.busnum), static_cast<int>(info.devnum), static_cast<int>(info.ifnum)};

    BOOL result = FALSE;
    HiddevNode* closingNode = nullptr;
    HiddevNode::PendingClose closing;
    {
        Poco::FastMutex::ScopedLock lifecycle(theLifecycleMutex);
        theOpening = false;
        theOpeningEnded.broadcast();
        if (SessionPhase() != ExchangeSession::Phase::Opening)
        {
            LogDebug(LOG_DEBUG, "UsbUps::OpenDevice() - closed while opening");
            {
                Poco::Mutex::ScopedLock exchangeLock(*_mutex);
                theSession.EndClosing();
            }
            closingNode = &HiddevNode::Of(path.c_str());
            closing = closingNode->CloseDescriptor(node);
        }
        else if (node >= 0)
        {
            try
            {
                result = StartOpenedDevice(node, path.c_str(), haveAttributes ? &attributes : nullptr, address);
            }
            catch (const std::exception& error)
            {
                LogDebug(LOG_ERROR, "UsbUps::OpenDevice() - %s", error.what());
                result = FALSE;
            }
            catch (...)
            {
                LogDebug(LOG_ERROR, "UsbUps::OpenDevice() - unknown exception");
                result = FALSE;
            }
            if (result)
            {
                // Writes are taken from here on, never while the device is still being checked.
                Poco::Mutex::ScopedLock exchangeLock(*_mutex);
                theSession.Opened();
            }
            else
            {
                closingNode = theNode.load();
                closing = CloseOpenedDevice(kCloseTaskTimeOutMs);
            }
        }
        else
        {
            Poco::Mutex::ScopedLock exchangeLock(*_mutex);
            theSession.BeginClosing();
            theSession.EndClosing();
        }
        if (!result)
            ForgetOpenObject(this);
    }
    if (closingNode != nullptr)
        closingNode->WaitClosed(closing, CloseDeadline());
    return result;
}

BOOL UsbUps::StartOpenedDevice(int aDescriptor, const char* aPath, const HIDD_ATTRIBUTES* anAttributes,
                               const UsbAddress& anAddress)
{
    theNode = &HiddevNode::Of(aPath);
    {
        Poco::Mutex::ScopedLock exchangeLock(*_mutex);
        theSession.Adopt(aDescriptor);
        theUsbAddress = anAddress;
    }

    if (anAttributes != nullptr)
    {
        theVendorID = anAttributes->VendorID;
        theProductID = anAttributes->ProductID;
        // After an unplug another device can sit at the node: never send it the host's messages.
        if (theVendorID != kSupportedVendorID)
        {
            LogDebug(LOG_ERROR, "UsbUps::OpenDevice() - vendor 0x%04x is not a Norvia UPS", theVendorID);
            return FALSE;
        }
    }

    // Settled before the task starts. The pass and the writes read them without a lock (a task that an
    // earlier close gave up on may still run): they are written only when they change, which with the
    // defaults of every device seen so far is never after construction.
    UCHAR tx_report_id = 0;
    UCHAR rx_report_id = 0;
    const bool reportsFound = findPolybeamReports(&tx_report_id, &rx_report_id);
    const BYTE readID = reportsFound ? rx_report_id : kDefaultReadReportID;
    const BYTE writeID = reportsFound ? tx_report_id : kDefaultWriteReportID;
    if (thePBReadReportID != readID)
        thePBReadReportID = readID;
    if (thePBWriteReportID != writeID)
        thePBWriteReportID = writeID;

    if (!getUpsCapabilities(aDescriptor) || !initializeInputReportListeningTask())
        return FALSE;
    if (!reportsFound)
        LogDebug(LOG_DEBUG, "findPolybeamReports failed, using defaults");
    LogDebug(LOG_DEBUG, "pB Write report ID = 0x%2x pB Read report ID = 0x%2x\n", thePBWriteReportID,
             thePBReadReportID);
    return TRUE;
}

void UsbUps::CloseDevice()
{
    const auto deadline = CloseDeadline();
    HiddevNode* node = nullptr;
    HiddevNode::PendingClose closing;
    {
        Poco::FastMutex::ScopedLock lifecycle(theLifecycleMutex);
        node = theNode.load();
        closing = CloseOpenedDevice(kCloseTaskTimeOutMs);
    }
    if (node != nullptr)
        node->WaitClosed(closing, deadline);  // what is left of it goes on without this thread
}

ExchangeSession::Phase UsbUps::SessionPhase()
{
    Poco::Mutex::ScopedLock exchangeLock(*_mutex);
    return theSession.CurrentPhase();
}

bool UsbUps::BeginClosing()
{
    {
        Poco::Mutex::ScopedLock exchangeLock(*_mutex);
        if (!theSession.BeginClosing())
            return false;
    }
    if (HiddevNode* node = theNode.load())
        node->WakeWriters();
    RequestTaskStop();
    return true;
}

HiddevNode::PendingClose UsbUps::CloseOpenedDevice(long aTaskWaitMs)
{
    LogDebug(LOG_DEBUG, "CLOSING DEVICE");
    BeginClosing();  // unless begun already (by the exit's first round, or a close of the opening)
    if (theOpening || SessionPhase() != ExchangeSession::Phase::Closing)
    {
        // Closed, or an opening that waits in the kernel: it ends the session when it comes back.
        LogDebug(LOG_DEBUG, "UsbUps::CloseDevice() - Device already closed");
        return nullptr;
    }
    // The pass polls the descriptor until its task ends: only then may it be closed.
    const bool taskEnded = CleanupInputReportListeningTask(aTaskWaitMs);
    int descriptor = -1;
    {
        Poco::Mutex::ScopedLock exchangeLock(*_mutex);
        descriptor = theSession.EndClosing();
    }
    HiddevNode::PendingClose closing;
    if (taskEnded)
        closing = theNode.load()->CloseDescriptor(descriptor);  // deferred while a write of ours is in the kernel
    else
        theInputReportListeningTask->CloseWhenEnded(theNode.load(), descriptor);
    ForgetOpenObject(this);
    LogDebug(LOG_DEBUG, "Device Closed");
    return closing;
}

USHORT UsbUps::getVendorID()
{
    return theVendorID;
}

USHORT UsbUps::getProductID()
{
    return theProductID;
}

UsbAddress UsbUps::getUsbAddress()
{
    Poco::Mutex::ScopedLock exchangeLock(*_mutex);
    return theUsbAddress;
}

BOOL UsbUps::IsDeviceGone()
{
    Poco::Mutex::ScopedLock exchangeLock(*_mutex);
    return theSession.CurrentPhase() == ExchangeSession::Phase::Open && theSession.DeviceGone() ? TRUE : FALSE;
}

BOOL UsbUps::findPolybeamReports(UCHAR* /*aReceiveID*/, UCHAR* /*aTransmitID*/)
{
    return FALSE;
}

// ---------------------------------------------------------------------------
// Output reports

BOOL UsbUps::SetReport(BYTE aNumBytes, BYTE* aByteArray, DWORD aTimeout)
{
    if (aByteArray == nullptr || aNumBytes == 0)
        return FALSE;
    if (!IsDeviceOpen())
        return FALSE;  // nothing to log or wait for (and no node before the first opening)

    hiddev_usage_ref_multi uref;
    std::memset(&uref, 0, sizeof uref);
    uref.uref.report_type = HID_REPORT_TYPE_OUTPUT;
    uref.uref.report_id = thePBWriteReportID;
    uref.uref.field_index = 0;
    uref.uref.usage_index = 0;
    uref.num_values = aNumBytes;
    for (unsigned i = 0; i < aNumBytes; ++i)
        uref.values[i] = aByteArray[i];

    LogDebug(LOG_DEBUG, "UsbUps::SetReport() - timeout: %d ms", static_cast<int>(aTimeout));
    LogDebug(LOG_DEBUG, "uref.uref.report_type=%d", uref.uref.report_type);
    LogDebug(LOG_DEBUG, "uref.uref.report_id=%d", uref.uref.report_id);
    LogDebug(LOG_DEBUG, "uref.uref.field_index=%d", uref.uref.field_index);
    LogDebug(LOG_DEBUG, "uref.uref.usage_index=%d", uref.uref.usage_index);
    LogDebug(LOG_DEBUG, "uref.num_values=%d", uref.num_values);
    for (unsigned i = 0; i < aNumBytes; ++i)
        LogDebug(LOG_DEBUG, "uref.values[%d]=0x%X", i, uref.values[i]);

    // An answer still owed to an earlier write on the node (of this object or another) is waited
    // for, so that it cannot be taken for this write's answer. A close ends the wait.
    HiddevNode* node = theNode.load();
    const HiddevNode::Ticket ticket = node->BeginSending(theDeviceHandle);
    if (ticket == 0)
        return FALSE;

    // A write starts a new exchange. Counting it and dropping an unread row happen under the
    // exchange lock, so a row of an earlier write is published before this or never; what the
    // descriptor still holds is dropped before the report goes out, so every record read after it
    // answers this write. While the write is sending, a close of the descriptor waits for it.
    int discarded = 0;
    int usagesError = 0;
    int reportError = 0;
    int device = -1;
    {
        Poco::Mutex::ScopedLock exchangeLock(*_mutex);
        device = theSession.BeginWrite(ticket);
        if (device >= 0)
        {
            m_PolybeamRowArrivedEvent->reset();
            if (!theSession.DeviceGone())
                discarded = DiscardQueuedRecords(device);
        }
    }
    if (device >= 0)
    {
        if (ioctl(device, HIDIOCSUSAGES, &uref) < 0)
        {
            usagesError = errno;
        }
        else
        {
            hiddev_report_info report;
            std::memset(&report, 0, sizeof report);
            report.report_type = HID_REPORT_TYPE_OUTPUT;
            report.report_id = thePBWriteReportID;
            report.num_fields = 1;
            if (ioctl(device, HIDIOCSREPORT, &report) < 0)
                reportError = errno;
        }
    }
    if (usagesError == ENODEV || reportError == ENODEV)
    {
        // The descriptor of an unplugged device. Marked while the write still holds the node's turn,
        // so that the descriptor cannot have been closed and its number taken by another opening.
        Poco::Mutex::ScopedLock exchangeLock(*_mutex);
        theSession.WriteFoundDeviceGone(device);
    }
    if (device < 0 || usagesError != 0 || reportError != 0)
        node->NotSent(ticket);  // nothing went out: no answer is owed
    else
        node->Sent(ticket);

    if (device < 0)
        return FALSE;  // closed by another thread meanwhile
    if (discarded > 0)
        LogDebug(LOG_DEBUG, "SetReport() - discarded %d stale input records", discarded);
    if (usagesError != 0)
    {
        LogDebug(LOG_DEBUG, "SetReport(%d,HIDIOCSUSAGES, &uref) ERROR - HIDIOCSUSAGES: %s", device,
                 std::strerror(usagesError));
        return FALSE;
    }
    if (reportError != 0)
    {
        LogDebug(LOG_DEBUG, "SetReport() ERROR - HIDIOCSREPORT: %s", std::strerror(reportError));
        return FALSE;
    }

    theWritePerformedEvent->set();
    LogDebug(LOG_DEBUG, "SetReport(0x%x) - after write event set()", aByteArray[0]);
    return TRUE;
}

int UsbUps::DiscardQueuedRecords(int aDescriptor)
{
    hiddev_event discarded[kDefaultInputReportByteLength];
    int records = 0;
    // Bounded, in case the device never stops sending; nothing left (EAGAIN) or a failed read ends it.
    for (int reads = 0; reads < kMaxDiscardReads; ++reads)
    {
        pollfd now = {aDescriptor, POLLIN, 0};
        if (poll(&now, 1, 0) != 1)
            break;
        ssize_t bytes = read(aDescriptor, discarded, sizeof discarded);
        if (bytes <= 0)
            break;
        records += static_cast<int>(bytes / static_cast<ssize_t>(sizeof(hiddev_event)));
    }
    return records;
}

BOOL UsbUps::writeMultiByteMessage(BYTE* aMessgePtr, BYTE aMessageSize)
{
    static BYTE sTempByteArray[kDefaultInputReportByteLength];  // under StagingMutex()
    // A closed device refuses before anything is logged.
    if (aMessgePtr == nullptr || aMessageSize < 1 || aMessageSize > kDefaultInputReportByteLength - 1 ||
        !IsDeviceOpen())
        return FALSE;
    BYTE message[kDefaultInputReportByteLength];  // this call's own copy, for the wait and the device
    {
        Poco::Mutex::ScopedLock staging(StagingMutex());
        std::memset(sTempByteArray, 0, sizeof sTempByteArray);
        std::memcpy(sTempByteArray, aMessgePtr, aMessageSize);
        std::memcpy(message, sTempByteArray, sizeof message);
    }
    LogDebug(LOG_DEBUG, "Writing slave command to UPS: ");
    return SetReport(aMessageSize, message, kWriteTimeOut);
}

BOOL UsbUps::writeSingleByteCommand(BYTE aCommand)
{
    LogDebug(LOG_DEBUG, "writeSingleByteCommand(0x%x)", aCommand);
    return writeMultiByteMessage(&aCommand, 1);
}

// ---------------------------------------------------------------------------
// Handing a row to a reader

BOOL UsbUps::copyPolybeamRow(BYTE* aCallerSuppliedBuffer, BYTE aSizeOfBuffer)
{
    if (aCallerSuppliedBuffer == nullptr || aSizeOfBuffer < kDefaultInputReportByteLength)
    {
        LogDebug(LOG_DEBUG, "(aCallerSuppliedBuffer == NULL) || (aSizeOfBuffer < 64)\n");
        return FALSE;
    }
    if (!m_PolybeamRowArrivedEvent->tryWait(kReadRowTimeOut))
    {
        LogDebug(LOG_DEBUG, "copyPolybeamRow() - waiting for m_PolybeamRowArrivedEvent -> TIMEOUT");
        return FALSE;
    }
    Poco::Mutex::ScopedLock storeLock(theRowStoreMutex);
    std::memcpy(aCallerSuppliedBuffer, m_PolybeamRow, sizeof m_PolybeamRow);
    return TRUE;
}

BOOL UsbUps::copyOwnRow(BYTE* aCallerSuppliedBuffer, BYTE aSizeOfBuffer)
{
    if (aCallerSuppliedBuffer == nullptr || aSizeOfBuffer < kDefaultInputReportByteLength)
        return FALSE;
    if (!m_PolybeamRowArrivedEvent->tryWait(kReadRowTimeOut))
        return FALSE;
    Poco::Mutex::ScopedLock exchangeLock(*_mutex);
    std::memcpy(aCallerSuppliedBuffer, theOwnRow, sizeof theOwnRow);
    return TRUE;
}

void UsbUps::CopyRowStore(BYTE* aBuffer64)
{
    Poco::Mutex::ScopedLock storeLock(theRowStoreMutex);
    std::memcpy(aBuffer64, m_PolybeamRow, sizeof m_PolybeamRow);
}

int UsbUps::getInputReportByteLength()
{
    return theInputReportByteLength;
}
