// The UPS device core: the object and its logging, enumeration of the hiddev
// nodes, opening and closing a device, writing output reports and handing the
// latest row to a reader.
#include "UsbUps.h"

#include "DiscoveryRecord.h"
#include "ExitClose.h"
#include "Immortal.h"
#include "InputReportListeningTask.h"
#include "NodeListing.h"
#include "PendingLines.h"

#include <Poco/Event.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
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

std::chrono::steady_clock::time_point CloseDeadline()
{
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseTaskTimeOutMs);
}

long MillisecondsUntil(std::chrono::steady_clock::time_point aDeadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(aDeadline - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<long>(left) : 0;
}

// The node paths found by the last enumeration.
struct PathList
{
    Mutex mutex;
    std::vector<std::string> paths GUARDED_BY(mutex);
};

}  // namespace

std::atomic<logFunctionPtr> UsbUps::theLogFunctionPtr{nullptr};
BYTE UsbUps::m_PolybeamRow[kDefaultInputReportByteLength] = {};
Mutex UsbUps::theRowStoreMutex;
Mutex UsbUps::theStagingMutex;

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
      theGivenUpTask(nullptr),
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
    LogDebug(LOG_ERROR, "Shared Library built: 23/04/2013 12:01");
}

UsbUps::~UsbUps()
{
    CloseDevice();
    // Closing has ended this object's task, or given up on it; joinAll waits until
    // its pool thread has handed itself back, so a task given up on has ended too.
    theTaskManager->joinAll();
    for (InputReportListeningTask** task : {&theInputReportListeningTask, &theGivenUpTask})
    {
        if (*task != nullptr)
            (*task)->release();
        *task = nullptr;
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

void PendingLines::Log(int aLevel, const char* aFormat, ...)
{
    if (UsbUps::theLogFunctionPtr.load() == nullptr)
        return;
    char text[kLogTextSize];
    va_list arguments;
    va_start(arguments, aFormat);
    std::vsnprintf(text, sizeof text, aFormat, arguments);
    va_end(arguments);
    theLines.push_back(Line{false, aLevel, text});
}

void PendingLines::Print(const std::string& aText)
{
    theLines.push_back(Line{true, 0, aText});
}

void PendingLines::Write()
{
    std::vector<Line> lines;
    lines.swap(theLines);
    for (const Line& line : lines)
    {
        if (line.toStandardOutput)
        {
            UsbUps::WriteLine(line.text);
        }
        else if (logFunctionPtr sink = UsbUps::theLogFunctionPtr.load())
        {
            sink(line.level, line.text.c_str());
        }
    }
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

std::string UsbUps::FirstPath()
{
    PathList& list = Immortal<PathList>();
    MutexLock lock(list.mutex);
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
        MutexLock lock(list.mutex);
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

}  // namespace

// Opening takes the lifecycle lock three times, each for a few steps that never wait, and between them
// waits for what can be slow without it: a task that an earlier close gave up on, the node's open(2)
// and query in the kernel, and its own lines in the log sink and on standard output. Throughout (while
// theOpening is set) a close only marks the session closing and returns; the opening then undoes
// itself at its next step under the lock and answers FALSE.
BOOL UsbUps::OpenDevice()
{
    return OpenDeviceAt(nullptr);
}

BOOL UsbUps::OpenDeviceAt(const char* aNodePath)
{
    WriteLine("USING SELECT");
    std::string path;
    InputReportListeningTask* earlierTask = nullptr;  // a reference of this call's own, or null
    for (int attempt = 0;; ++attempt)
    {
        PendingLines lines;
        bool closeFirst = false;
        {
            MutexLock lifecycle(theLifecycleMutex);
            const auto openingDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOpeningWaitMs);
            while (theOpening)
            {
                // Another thread's opening is under way: its outcome is this one's.
                if (!theOpeningEnded.WaitUntil(theLifecycleMutex, openingDeadline) && theOpening)
                {
                    lines.Log(LOG_ERROR, "UsbUps::OpenDevice() - another opening of this object has not ended");
                    return FALSE;
                }
            }
            const ExchangeSession::Phase phase = SessionPhase();  // changes only under the lifecycle lock
            if (phase == ExchangeSession::Phase::Open)
            {
                lines.Log(LOG_DEBUG, "UsbUps::OpenDevice() - Device already open");
                return TRUE;
            }
            // A close under way (the exit's, which ran out of time, or another thread's): finished first.
            closeFirst = phase == ExchangeSession::Phase::Closing && attempt == 0;
            if (!closeFirst)
            {
                path = aNodePath != nullptr ? std::string(aNodePath) : FirstPath();
                if (path.empty())
                {
                    lines.Log(LOG_DEBUG, "Enumeration not previously run, or no devices detected.");
                    return FALSE;
                }
                {
                    MutexLock exchangeLock(_mutex);
                    if (!theSession.BeginOpening())
                        return FALSE;  // a close that did not finish in its time still holds it
                }
                theOpening = true;
                if (theGivenUpTask != nullptr)
                {
                    earlierTask = theGivenUpTask;
                    earlierTask->duplicate();
                }
                RememberOpenObject(this);  // so that the exit cancels the opening too
            }
        }
        if (!closeFirst)
            break;
        lines.Write();
        CloseDevice();
    }

    // Without the lifecycle lock: a task given up on by an earlier close is given its time to end
    // (two never run on one object), then the node is opened and queried in the kernel.
    if (earlierTask != nullptr)
        earlierTask->WaitUntilEnded(kCloseTaskTimeOutMs);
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
    if (haveAttributes)
    {
        theVendorID = attributes.VendorID;  // readable also when the device is refused
        theProductID = attributes.ProductID;
    }
    if (node >= 0)
    {
        // The session holds the descriptor from here on (a close meanwhile takes it back from the
        // session): no write is taken before the session opens, the checks below included.
        theNode = &HiddevNode::Of(path.c_str());
        MutexLock exchangeLock(_mutex);
        theSession.Adopt(node);
        theUsbAddress = address;
    }

    // Still without the lock: the device checked, and the task made (it writes its "Constructed"
    // line), unless a close came meanwhile.
    InputReportListeningTask* task = nullptr;  // the object's reference once adopted
    try
    {
        // After an unplug another device can sit at the node: never send it the host's messages.
        if (haveAttributes && attributes.VendorID != kSupportedVendorID)
            LogDebug(LOG_ERROR, "UsbUps::OpenDevice() - vendor 0x%04x is not a Norvia UPS", attributes.VendorID);
        else if (node >= 0 && SessionPhase() == ExchangeSession::Phase::Opening && getUpsCapabilities(node))
            task = initializeInputReportListeningTask(earlierTask);
    }
    catch (const std::exception& error)
    {
        LogDebug(LOG_ERROR, "UsbUps::OpenDevice() - %s", error.what());
    }
    catch (...)
    {
        LogDebug(LOG_ERROR, "UsbUps::OpenDevice() - unknown exception");
    }

    // Back under the lock: the session takes the descriptor and the task, which starts, and opens;
    // or the opening is undone.
    DescriptorToClose undone;
    TaskReferences released;
    if (earlierTask != nullptr)
        released.push_back(earlierTask);
    bool opened = false;
    {
        PendingLines lines;
        MutexLock lifecycle(theLifecycleMutex);
        if (SessionPhase() != ExchangeSession::Phase::Opening)
        {
            lines.Log(LOG_DEBUG, "UsbUps::OpenDevice() - closed while opening");
            undone = UndoOpening(node, path.c_str(), false, lines, released);
        }
        else if (node >= 0)
        {
            try
            {
                InputReportListeningTask* adopted = task;  // the object's from here on
                task = nullptr;
                opened = adopted != nullptr && StartOpenedDevice(adopted, lines, released);
            }
            catch (const std::exception& error)
            {
                lines.Log(LOG_ERROR, "UsbUps::OpenDevice() - %s", error.what());
            }
            catch (...)
            {
                lines.Log(LOG_ERROR, "UsbUps::OpenDevice() - unknown exception");
            }
            if (opened)
            {
                MutexLock exchangeLock(_mutex);
                theSession.Opened();  // writes are taken from here on, never while the device is still checked
            }
            else
            {
                undone = UndoOpening(node, path.c_str(), true, lines, released);
            }
        }
        else
        {
            undone = UndoOpening(node, path.c_str(), false, lines, released);
        }
        if (task != nullptr)
            released.push_back(task);
        if (opened)
        {
            theOpening = false;
            theOpeningEnded.NotifyAll();
            lines.Log(LOG_DEBUG, "findPolybeamReports failed, using defaults");
            lines.Log(LOG_DEBUG, "pB Write report ID = 0x%2x pB Read report ID = 0x%2x\n", thePBWriteReportID,
                      thePBReadReportID);
        }
    }
    ReleaseTasks(released);
    GiveBack(undone, CloseDeadline());
    // TRUE when open on return: a close that came after the session opened has closed it again.
    return opened && IsDeviceOpen() ? TRUE : FALSE;
}

BOOL UsbUps::StartOpenedDevice(InputReportListeningTask* aTask, PendingLines& aLines, TaskReferences& aReleased)
{
    // The query finds no report IDs on any device of this system: the defaults, fixed at construction,
    // are the row protocol's (so the pass and the writes read them without a lock).
    UCHAR tx_report_id = 0;
    UCHAR rx_report_id = 0;
    findPolybeamReports(&tx_report_id, &rx_report_id);

    // A task that an earlier close gave up on has ended by now (the new one was made only then).
    if (theGivenUpTask != nullptr)
        aReleased.push_back(theGivenUpTask);
    theGivenUpTask = nullptr;
    // A fresh start: nothing left over from an earlier session starts a pass or answers a read.
    theWritePerformedEvent->reset();
    m_PolybeamRowArrivedEvent->reset();
    theInputReportListeningTask = aTask;
    return StartListeningTask(aLines) ? TRUE : FALSE;
}

UsbUps::DescriptorToClose UsbUps::UndoOpening(int aDescriptor, const char* aPath, bool aLogAsClose,
                                              PendingLines& aLines, TaskReferences& aReleased)
{
    if (aLogAsClose)
    {
        aLines.Log(LOG_DEBUG, "CLOSING DEVICE");
        aLines.Log(LOG_INFO, "CleanupInputReportListeningThread() - Called");
    }
    // A task made but never started: nothing of it ever ran.
    if (theInputReportListeningTask != nullptr)
    {
        aReleased.push_back(theInputReportListeningTask);
        theInputReportListeningTask = nullptr;
    }
    {
        MutexLock exchangeLock(_mutex);
        theSession.BeginClosing();  // unless a close began it
        theSession.EndClosing();
    }
    theOpening = false;
    theOpeningEnded.NotifyAll();
    ForgetOpenObject(this);
    if (aLogAsClose)
        aLines.Log(LOG_DEBUG, "Device Closed");
    DescriptorToClose undone;
    if (aDescriptor >= 0)
        undone = DescriptorToClose{&HiddevNode::Of(aPath), aDescriptor};
    return undone;
}

void UsbUps::GiveBack(const DescriptorToClose& aClose, std::chrono::steady_clock::time_point aDeadline)
{
    if (aClose.node == nullptr)
        return;
    const HiddevNode::PendingClose closing = aClose.node->CloseDescriptor(aClose.descriptor);
    aClose.node->WaitClosed(closing, aDeadline);  // what is left of it goes on without this thread
}

void UsbUps::CloseDevice()
{
    const auto deadline = CloseDeadline();
    InputReportListeningTask* task = nullptr;
    bool more = false;
    {
        PendingLines lines;
        {
            MutexLock lifecycle(theLifecycleMutex);
            more = BeginClose(lines, &task);
        }
    }
    if (!more)
        return;
    // Without the lock: the task ends within one read pause once told to stop, unless it waits in the
    // log sink or on standard output, and then it is given up on at the deadline.
    if (task != nullptr)
        task->WaitUntilEnded(MillisecondsUntil(deadline));
    DescriptorToClose closing;
    TaskReferences released;
    {
        PendingLines lines;
        {
            MutexLock lifecycle(theLifecycleMutex);
            closing = EndClose(task, lines, released);
        }
    }
    if (task != nullptr)
        released.push_back(task);
    ReleaseTasks(released);
    GiveBack(closing, deadline);
}

bool UsbUps::BeginCloseLocked(InputReportListeningTask** aTask)
{
    PendingLines lines;
    MutexLock lifecycle(theLifecycleMutex);
    return BeginClose(lines, aTask);
}

UsbUps::DescriptorToClose UsbUps::EndCloseLocked(InputReportListeningTask* aTask, TaskReferences& aReleased)
{
    PendingLines lines;
    MutexLock lifecycle(theLifecycleMutex);
    return EndClose(aTask, lines, aReleased);
}

bool UsbUps::BeginClose(PendingLines& aLines, InputReportListeningTask** aTask)
{
    aLines.Log(LOG_DEBUG, "CLOSING DEVICE");
    const ExchangeSession::Phase phase = SessionPhase();
    if (phase == ExchangeSession::Phase::Closed || theOpening)
    {
        // Closed, or an opening under way: it ends the session at its next step.
        BeginClosing(aLines);
        aLines.Log(LOG_DEBUG, "UsbUps::CloseDevice() - Device already closed");
        return false;
    }
    if (BeginClosing(aLines))
        aLines.Log(LOG_INFO, "CleanupInputReportListeningThread() - Called");
    else
        aLines.Log(LOG_DEBUG, "UsbUps::CloseDevice() - Device already closed");  // another close is at it
    // Either close ends it: this one waits for the task too, so that it never returns before the
    // session is closed or its task given up on, and never waits for the other one's lines.
    // A task given up on by an earlier close (theGivenUpTask) polls that session's descriptor, not this one's.
    if (theInputReportListeningTask != nullptr)
    {
        *aTask = theInputReportListeningTask;
        (*aTask)->duplicate();
    }
    return true;
}

UsbUps::DescriptorToClose UsbUps::EndClose(InputReportListeningTask* aTask, PendingLines& aLines,
                                           TaskReferences& aReleased)
{
    if (SessionPhase() != ExchangeSession::Phase::Closing || theOpening || theInputReportListeningTask != aTask)
        return DescriptorToClose();  // another close finished it meanwhile
    DescriptorToClose closing;
    closing.node = theNode.load();
    {
        MutexLock exchangeLock(_mutex);
        closing.descriptor = theSession.EndClosing();
    }
    // The pass polls the descriptor until its task ends: only then may it be closed.
    if (aTask != nullptr && !aTask->WaitUntilEnded(0) && aTask->GiveUp(closing.node, closing.descriptor))
    {
        // Kept, so that the next opening waits for it rather than running a second task.
        aLines.Log(LOG_ERROR, "CleanupInputReportListeningThread() - the listening task did not end");
        if (theGivenUpTask != nullptr)
            aReleased.push_back(theGivenUpTask);  // one given up on before, which gives back its own
        theGivenUpTask = theInputReportListeningTask;
        theInputReportListeningTask = nullptr;
        closing = DescriptorToClose();
    }
    else if (aTask != nullptr)
    {
        aReleased.push_back(theInputReportListeningTask);
        theInputReportListeningTask = nullptr;
        theWritePerformedEvent->reset();
    }
    ForgetOpenObject(this);
    aLines.Log(LOG_DEBUG, "Device Closed");
    return closing;
}

void UsbUps::ReleaseTasks(TaskReferences& aTasks)
{
    for (InputReportListeningTask* task : aTasks)
    {
        if (task->WaitUntilEnded(0))
            task->CloseWakeDescriptor();  // every descriptor of the device is given back by its close
        task->release();
    }
    aTasks.clear();
}

ExchangeSession::Phase UsbUps::SessionPhase()
{
    MutexLock exchangeLock(_mutex);
    return theSession.CurrentPhase();
}

bool UsbUps::BeginClosing(PendingLines& aLines)
{
    {
        MutexLock exchangeLock(_mutex);
        if (!theSession.BeginClosing())
            return false;
    }
    if (HiddevNode* node = theNode.load())
        node->WakeWriters();
    RequestTaskStop(aLines);
    return true;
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
    MutexLock exchangeLock(_mutex);
    return theUsbAddress;
}

BOOL UsbUps::IsDeviceGone()
{
    MutexLock exchangeLock(_mutex);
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
    bool deadlinePassed = false;
    return SendReport(aNumBytes, aByteArray, aTimeout, std::chrono::steady_clock::time_point::max(), &deadlinePassed);
}

BOOL UsbUps::SendReport(BYTE aNumBytes, BYTE* aByteArray, DWORD aTimeout,
                        std::chrono::steady_clock::time_point aDeadline, bool* aDeadlinePassed)
{
    *aDeadlinePassed = false;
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
    const HiddevNode::Ticket ticket = node->BeginSendingBefore(theDeviceHandle, aDeadline, aDeadlinePassed);
    if (ticket == 0)
    {
        if (*aDeadlinePassed)
            LogDebug(LOG_DEBUG, "SetReport() - the deadline passed before the write could begin: nothing sent");
        return FALSE;
    }

    // A write starts a new exchange. Counting it and dropping an unread row happen under the
    // exchange lock, so a row of an earlier write is published before this or never; what the
    // descriptor still holds is dropped before the report goes out, so every record read after it
    // answers this write. While the write is sending, a close of the descriptor waits for it.
    int discarded = 0;
    int usagesError = 0;
    int reportError = 0;
    int device = -1;
    {
        MutexLock exchangeLock(_mutex);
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
        MutexLock exchangeLock(_mutex);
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
    static BYTE sTempByteArray[kDefaultInputReportByteLength] GUARDED_BY(theStagingMutex);
    // A closed device refuses before anything is logged.
    if (aMessgePtr == nullptr || aMessageSize < 1 || aMessageSize > kDefaultInputReportByteLength - 1 ||
        !IsDeviceOpen())
        return FALSE;
    BYTE message[kDefaultInputReportByteLength];  // this call's own copy, for the wait and the device
    {
        MutexLock staging(theStagingMutex);
        std::memset(sTempByteArray, 0, sizeof sTempByteArray);
        std::memcpy(sTempByteArray, aMessgePtr, aMessageSize);
        std::memcpy(message, sTempByteArray, sizeof message);
    }
    LogDebug(LOG_DEBUG, "Writing slave command to UPS: ");
    return SetReport(aMessageSize, message, kWriteTimeOut);
}

UsbUps::WriteOutcome UsbUps::WriteMessageBefore(const BYTE* aMessage, BYTE aMessageSize,
                                                std::chrono::steady_clock::time_point aDeadline)
{
    if (aMessage == nullptr || aMessageSize < 1 || aMessageSize > kDefaultInputReportByteLength - 1 ||
        !IsDeviceOpen())
        return WriteOutcome::NotSent;
    BYTE message[kDefaultInputReportByteLength] = {};  // this call's own copy: no staging buffer is shared
    std::memcpy(message, aMessage, aMessageSize);
    bool deadlinePassed = false;
    if (SendReport(aMessageSize, message, kWriteTimeOut, aDeadline, &deadlinePassed))
        return WriteOutcome::Sent;
    return deadlinePassed ? WriteOutcome::DeadlinePassed : WriteOutcome::NotSent;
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
    return CopyRowWithin(aCallerSuppliedBuffer, aSizeOfBuffer, kReadRowTimeOut);
}

BOOL UsbUps::CopyRowWithin(BYTE* aCallerSuppliedBuffer, BYTE aSizeOfBuffer, long aMilliseconds)
{
    if (aCallerSuppliedBuffer == nullptr || aSizeOfBuffer < kDefaultInputReportByteLength)
    {
        LogDebug(LOG_DEBUG, "(aCallerSuppliedBuffer == NULL) || (aSizeOfBuffer < 64)\n");
        return FALSE;
    }
    const long wait = aMilliseconds < 0 ? 0 : (aMilliseconds < kReadRowTimeOut ? aMilliseconds : kReadRowTimeOut);
    if (!m_PolybeamRowArrivedEvent->tryWait(wait))
    {
        LogDebug(LOG_DEBUG, "copyPolybeamRow() - waiting for m_PolybeamRowArrivedEvent -> TIMEOUT");
        return FALSE;
    }
    MutexLock storeLock(theRowStoreMutex);
    std::memcpy(aCallerSuppliedBuffer, m_PolybeamRow, sizeof m_PolybeamRow);
    return TRUE;
}

BOOL UsbUps::copyOwnRow(BYTE* aCallerSuppliedBuffer, BYTE aSizeOfBuffer)
{
    return CopyOwnRowWithin(aCallerSuppliedBuffer, aSizeOfBuffer, kReadRowTimeOut);
}

BOOL UsbUps::CopyOwnRowWithin(BYTE* aCallerSuppliedBuffer, BYTE aSizeOfBuffer, long aMilliseconds)
{
    if (aCallerSuppliedBuffer == nullptr || aSizeOfBuffer < kDefaultInputReportByteLength)
        return FALSE;
    const long wait = aMilliseconds < 0 ? 0 : (aMilliseconds < kReadRowTimeOut ? aMilliseconds : kReadRowTimeOut);
    if (!m_PolybeamRowArrivedEvent->tryWait(wait))
        return FALSE;
    MutexLock exchangeLock(_mutex);
    std::memcpy(aCallerSuppliedBuffer, theOwnRow, sizeof theOwnRow);
    return TRUE;
}

void UsbUps::CopyRowStore(BYTE* aBuffer64)
{
    MutexLock storeLock(theRowStoreMutex);
    std::memcpy(aBuffer64, m_PolybeamRow, sizeof m_PolybeamRow);
}

int UsbUps::getInputReportByteLength()
{
    return theInputReportByteLength;
}
