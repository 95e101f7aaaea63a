// The texts the library hands to its log sink, and the lines it prints on standard output and error,
// as the suites wait for them and compare them: named here once, so that a test says which line it
// means and a changed text is changed in one place.
//
// A constant is a whole line. A function makes a line that carries figures or names, with the format
// the library uses for it. A constant ending in "Prefix" is only the beginning of lines, for tests that
// match lines by their start.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace logline
{
// The text that aFormat makes of the arguments, as the library's LogDebug formats it.
inline std::string Formatted(const char* aFormat, ...) __attribute__((format(printf, 1, 2)));
inline std::string Formatted(const char* aFormat, ...)
{
    char text[256];  // the library's log texts are at most 255 characters too
    va_list arguments;
    va_start(arguments, aFormat);
    std::vsnprintf(text, sizeof text, aFormat, arguments);
    va_end(arguments);
    return text;
}

// --- The object ---------------------------------------------------------------------------------------

// Every construction logs it, at level LOG_ERROR.
const char* const kBanner = "Shared Library built: 23/04/2013 12:01";
// The native named aNative got a handle that create did not return (level LOG_ERROR).
inline std::string NotAHandle(const char* aNative, unsigned long long aHandle)
{
    return Formatted("%s: not a handle of this library: 0x%llx", aNative, aHandle);
}

// --- Enumeration --------------------------------------------------------------------------------------

const char* const kNoDevicesAttached = "No HID devices attached.";
inline std::string OpeningNode(const char* aPath) { return Formatted("Opening file: %s", aPath); }
// Then a line with the error text alone.
inline std::string NodeNotOpened(const char* aPath) { return Formatted("Failed to open file: %s", aPath); }
// The enumeration's probe could not read the device information; anError is the strerror text.
inline std::string ProbeInfoNotRead(const char* anError)
{
    return Formatted("Error retrieving HIDIOCGDEVINFO: %s", anError);
}
const char* const kProbeGotInfo = "Got HIDIOCGDEVINFO!";
inline std::string DevicesFound(int aCount) { return Formatted("UsbUps::EnumPowerDevices() returned %d", aCount); }

// --- Opening ------------------------------------------------------------------------------------------

const char* const kNotEnumerated = "Enumeration not previously run, or no devices detected.";
const char* const kAlreadyOpen = "UsbUps::OpenDevice() - Device already open";
// Followed by the descriptor opened.
const char* const kOpenedDescriptorPrefix = "UsbUps::OpenDevice() -> theDeviceHandle = ";
inline std::string OpenedDescriptor(int aDescriptor) { return kOpenedDescriptorPrefix + std::to_string(aDescriptor); }
const char* const kClosedWhileOpening = "UsbUps::OpenDevice() - closed while opening";
// An opening that met an exception; aWhat is its what().
inline std::string OpeningFailed(const char* aWhat) { return Formatted("UsbUps::OpenDevice() - %s", aWhat); }
inline std::string NotANorviaUps(unsigned aVendor)
{
    return Formatted("UsbUps::OpenDevice() - vendor 0x%04x is not a Norvia UPS", aVendor);
}

// The attribute query: the header, then one line a field of the device information.
const char* const kDeviceInfoHeader = "HIDIOCGDEVINFO ->";
inline std::string DeviceInfoBusnum(int aValue) { return Formatted("\tdev_info.busnum:\t%d", aValue); }
inline std::string DeviceInfoBustype(int aValue) { return Formatted("\tdev_info.bustype:\t%d", aValue); }
inline std::string DeviceInfoDevnum(int aValue) { return Formatted("\tdev_info.devnum:\t%d", aValue); }
inline std::string DeviceInfoIfnum(int aValue) { return Formatted("\tdev_info.ifnum:\t\t%d", aValue); }
// The IDs are signed 16 bits in the kernel's record: 0x8001 shows as 0xffff8001.
inline std::string DeviceInfoVendor(unsigned aValue) { return Formatted("\tdev_info.vendor:\t0x%04x", aValue); }
inline std::string DeviceInfoProduct(unsigned aValue) { return Formatted("\tdev_info.product:\t0x%04x", aValue); }
inline std::string DeviceInfoVersion(int aValue) { return Formatted("\tdev_info.version:\t%d", aValue); }
inline std::string DeviceInfoApplications(int aValue)
{
    return Formatted("\tdev_info.num_applications:\t%d", aValue);
}
// The attribute query failed; anError is the strerror text. This line ends in a newline.
inline std::string DeviceInfoNotRead(const char* anError)
{
    return Formatted("Error retrieving HIDIOCGDEVINFO: %s\n", anError);
}
const char* const kCapabilitiesQueried = "getUpsCapabilities() - called";
const char* const kReportIdsDefaulted = "findPolybeamReports failed, using defaults";
// Ends in a newline.
inline std::string ReportIds(unsigned aWriteId, unsigned aReadId)
{
    return Formatted("pB Write report ID = 0x%2x pB Read report ID = 0x%2x\n", aWriteId, aReadId);
}

// --- The listening task -------------------------------------------------------------------------------

const char* const kTaskInitializing = "initializeInputReportListeningTask() - called";
const char* const kTaskAlreadyExists = "initializeInputReportListeningTask() - theInputReportListeningTask already exists";
const char* const kPreviousTaskNotEnded =
    "initializeInputReportListeningTask() - the previous listening task has not ended";
// Every thread of the task library's pool is busy: aThreads of them, and so at most as many open objects.
inline std::string PoolExhausted(int aThreads)
{
    return Formatted("initializeInputReportListeningTask() - cannot start the task: all %d threads of the task "
                     "library's pool are in use; at most %d objects can be open at once, and a closed object "
                     "holds its thread until its task has ended",
                     aThreads, aThreads);
}
const char* const kTaskStarted = "theInputReportListeningTask Started";
const char* const kTaskCleanup = "CleanupInputReportListeningThread() - Called";
const char* const kTaskDidNotEnd = "CleanupInputReportListeningThread() - the listening task did not end";

// --- A listening pass ---------------------------------------------------------------------------------

// The pass waits for a write; and has been woken by one.
const char* const kPassWaits = "PerformInputReportListen, BEFORE wait";
const char* const kPassWakes = "PerformInputReportListen, AFTER wait";
// The wait for the device: aReady readable descriptors, or the failed select()'s answer (then a line
// with the error text alone).
inline std::string DeviceReady(int aReady) { return Formatted("select() = %d", aReady); }
inline std::string DeviceWaitFailed(int aResult) { return Formatted("select() returned %d", aResult); }
// The first read of a pass: what it gave (-1: it failed, 0: no row records) and its descriptor.
inline std::string BytesRead(int aBytes, int aDescriptor)
{
    return Formatted("dwBytesRead = %d, theDeviceHandle = %d", aBytes, aDescriptor);
}
inline std::string FirstRecord(unsigned aUsagePage, unsigned aUsageId)
{
    return Formatted("hiddev_event: 0x%04x:0x%04x -  ", aUsagePage, aUsageId);
}
const char* const kReadFailed = "Failed to read from the file.";  // then a line with the error text alone
const char* const kDeviceGone = "WaitForAndReadRowData, the device is gone: no more reads until it is closed";
// A record of another usage than the row's; the usage in hex capitals.
const char* const kIncorrectUsagePrefix = "Incorrect hid usage";
inline std::string IncorrectUsage(unsigned aUsage) { return Formatted("Incorrect hid usage: %X", aUsage); }
// The row data bytes a read gave, and the row's position after them (SP).
inline std::string EventReceived(int aBytes) { return Formatted("HID Event received, dwBytesRead = %d", aBytes); }
inline std::string BytesAssembled(int aBytes, int aPosition)
{
    return Formatted("dwBytesRead = %d, SP = %d", aBytes, aPosition);
}
inline std::string RowNotComplete(int aBytes, int aPosition)
{
    return Formatted("Row not complete, dwBytesRead = %d, SP = %d", aBytes, aPosition);
}
inline std::string ReadMoreData(int aBytes, int aPosition)
{
    return Formatted("read more data..., dwBytesRead = %d, SP = %d", aBytes, aPosition);
}
// aLast: the row's position of its last byte.
inline std::string RowComplete(int aLast) { return Formatted("Complete Row(%d), sending signal!!", aLast); }
// The publisher logs it once it has signalled the row.
const char* const kRowPublished = "Calling m_PolybeamRowArrivedEvent->set()";

// Publication refused: the lines of the row assembly's check.
const char* const kPublicationWithoutData = "SignalReportListeners() - aReceivedByteData == NULL";
inline std::string PublicationBufferSize(int aSize) { return Formatted("SignalReportListeners() - aBufSize = %d", aSize); }
inline std::string PublicationBytesRead(int aBytes)
{
    return Formatted("SignalReportListeners() - aNumBytesRead = %d", aBytes);
}

// --- Writes -------------------------------------------------------------------------------------------

inline std::string SingleByteCommand(unsigned aCommand) { return Formatted("writeSingleByteCommand(0x%x)", aCommand); }
// The first line of writeMultiByteMessage for a message that goes out.
const char* const kWritingMessage = "Writing slave command to UPS: ";
inline std::string WriteTimeout(int aMilliseconds)
{
    return Formatted("UsbUps::SetReport() - timeout: %d ms", aMilliseconds);
}
// The fields of the output report, then one line a value.
inline std::string ReportType(int aType) { return Formatted("uref.uref.report_type=%d", aType); }
inline std::string ReportId(int anId) { return Formatted("uref.uref.report_id=%d", anId); }
inline std::string FieldIndex(int anIndex) { return Formatted("uref.uref.field_index=%d", anIndex); }
inline std::string UsageIndex(int anIndex) { return Formatted("uref.uref.usage_index=%d", anIndex); }
inline std::string ValueCount(int aCount) { return Formatted("uref.num_values=%d", aCount); }
inline std::string Value(int anIndex, unsigned aValue) { return Formatted("uref.values[%d]=0x%X", anIndex, aValue); }
// Records left on the node that the write dropped before its report went out.
inline std::string StaleRecordsDiscarded(int aRecords)
{
    return Formatted("SetReport() - discarded %d stale input records", aRecords);
}
// The kernel refused the usages (on aDescriptor) or the report; anError is the strerror text.
inline std::string SetUsagesFailed(int aDescriptor, const char* anError)
{
    return Formatted("SetReport(%d,HIDIOCSUSAGES, &uref) ERROR - HIDIOCSUSAGES: %s", aDescriptor, anError);
}
inline std::string SetReportFailed(const char* anError) { return Formatted("SetReport() ERROR - HIDIOCSREPORT: %s", anError); }
// The write went out and woke the listening pass; aFirstByte is the message's first byte.
inline std::string WriteSignalled(unsigned aFirstByte)
{
    return Formatted("SetReport(0x%x) - after write event set()", aFirstByte);
}

// --- Reads --------------------------------------------------------------------------------------------

// A reader's buffer was missing or smaller than a row. Ends in a newline.
const char* const kReadBufferRefused = "(aCallerSuppliedBuffer == NULL) || (aSizeOfBuffer < 64)\n";
const char* const kReadTimedOut = "copyPolybeamRow() - waiting for m_PolybeamRowArrivedEvent -> TIMEOUT";

// --- Closing ------------------------------------------------------------------------------------------

const char* const kClosing = "CLOSING DEVICE";
const char* const kAlreadyClosed = "UsbUps::CloseDevice() - Device already closed";
const char* const kClosed = "Device Closed";
}  // namespace logline

// What the library prints itself, each line with its newline, as a captured stream holds it.
namespace printed
{
// Standard output: every opening prints it, the listening task's constructor once more.
const char* const kUsingSelect = "USING SELECT\n";
// The listening task's lines (the task is named InputReportListeningTask).
const char* const kTaskConstructed = "InputReportListeningTask: Constructed\n";
const char* const kTaskStarting = "InputReportListeningTask: starting\n";
const char* const kTaskFinished = "InputReportListeningTask: finished\n";
// A task run without its object prints this and ends (the text has a newline of its own).
const char* const kTaskWithoutObject = "theArgList = NULL\n\n";

// Standard error: an opening whose open(2) failed, as perror() prints it; anError is the strerror text.
const char* const kNodeNotOpenedPrefix = "evdev open";
inline std::string NodeNotOpened(const char* anError) { return std::string(kNodeNotOpenedPrefix) + ": " + anError + "\n"; }
}  // namespace printed
