// The UPS device object: its construction, its attributes and getters, writing output reports and
// handing the latest row to a reader. Its discovery, opening and closing, listening pass and lines have
// units of their own (Discovery.cpp, OpenClose.cpp, ReadRow.cpp, Logging.cpp).
#include "UsbUps.h"

#include "InputReportListeningTask.h"

#include <Poco/Event.h>
#include <Poco/TaskManager.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace
{
const DWORD kWriteTimeOut = 250;  // only logged (a write waits only for an owed answer)
const int kMaxDiscardReads = 32;  // of up to 64 records each
}  // namespace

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
// Construction

UsbUps::UsbUps(LPCTSTR aDevicePath, LPCTSTR aDeviceKey)
    : m_PolybeamRowArrivedEvent(nullptr),
      pOverlappedIOBuffer(nullptr),
      theDevicePath(nullptr),
      theDeviceKey(nullptr),
      theVendorID(0),
      theProductID(0),
      theInputReportByteLength(0),
      theInputReportListeningTask(nullptr),
      theGivenUpTask(nullptr),
      theTaskManager(nullptr),
      theWritePerformedEvent(nullptr),
      theNode(nullptr),
      theSession(theSessionPhase)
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

BOOL UsbUps::IsDeviceOpen()
{
    return theSessionPhase.HoldsDescriptor() ? TRUE : FALSE;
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
    return theSessionPhase.Current() == ExchangeSession::Phase::Gone ? TRUE : FALSE;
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
    uref.uref.report_id = kWriteReportID;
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
    const HiddevNode::Ticket ticket = node->BeginSending(theSessionPhase, aDeadline, aDeadlinePassed);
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
            if (theSession.CurrentPhase() != ExchangeSession::Phase::Gone)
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
            report.report_id = kWriteReportID;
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
        theSession.WriteFoundDeviceGone(ticket);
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
