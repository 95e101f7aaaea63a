// The native device object behind one UPS handle of the Java host, the
// discovery record, the log sink type and the library's constants.
//
// One UsbUps object holds one opened hiddev node ("/dev/usb/hiddev0"): its
// descriptor, the USB IDs, the report IDs of the row protocol, the buffer in
// which the listening task assembles a row, and the events and lock of the
// write/row handshake. The log sink, the list of enumerated node paths and
// the row store are static: one for the whole library.
//
// Results are BOOL TRUE/FALSE, a count, a null pointer or -1; nothing here
// throws an exception of its own.
#ifndef NORVIA_USB_UPS_H
#define NORVIA_USB_UPS_H

#include "WindowsTypes.h"

#include <Poco/Mutex.h>

#include <linux/hiddev.h>
#include <sys/types.h>

#include <atomic>
#include <vector>

namespace Poco
{
class Event;
class Task;
class TaskManager;
}

class InputReportListeningTask;

// Receives every log message: a level (LOG_ERROR .. LOG_INFO) and the text,
// valid only during the call. Must accept calls from any thread at once.
typedef void (*logFunctionPtr)(int aLoggingLevel, const char* aLogString);

const int kReadRowTimeOut = 400;               // ms a row read waits for the row-arrived event
const int kDefaultInputReportByteLength = 64;  // row length; the assembly buffer is one byte longer

// Data type codes of GetData/SetData and of the Java get native.
const INT kTypeString = 0;
const INT kTypeValue = 1;
const INT kTypeButton = 2;
const INT kTypeBitmask = 3;

// End point selectors of GetDataRange and the Java getRange native.
const INT kRangeMinVal = 0;
const INT kRangeMaxVal = 1;

// Log levels. They are not ordered by severity.
const INT LOG_ERROR = 1;
const INT LOG_DEBUG = 2;
const INT LOG_WARNING = 3;
const INT LOG_INFO = 4;

// One device found by EnumPowerDevices.
struct UPSDiscoveryInfo
{
    CHAR m_DevicePathInfo[255];  // "HID\Vid_%04x&Pid_%04x\<serial>\n", zero-terminated
    CHAR m_SerialNumber[256];    // the device's serial text, or "Unknown"
};

// Fills the IDs of Attributes (not its Size) from the device behind the descriptor
// (HIDIOCGDEVINFO) and logs the device information. FALSE when the query fails.
BOOL HidD_GetAttributes(int HidDeviceObject_handle, PHIDD_ATTRIBUTES Attributes);

// The capability query of opening: reads nothing from the device; TRUE.
int getUpsCapabilities(int aDeviceHandle);

class UsbUps
{
public:
    // Keeps its own copies of both strings (either may be null). A new object is closed.
    UsbUps(LPCTSTR aDevicePath, LPCTSTR aDeviceKey);

    // Closes the device if open, then waits until the task library's shared pool is idle
    // (TaskManager::joinAll): delete an object only while no other object is open.
    virtual ~UsbUps();

    // One listening pass: waits for a write, reads the answer, publishes a row. Returns 0.
    virtual unsigned int PerformInputReportListen();

    // Opens the first enumerated node and starts listening. TRUE when open on return
    // (also when it was open already); FALSE otherwise, and then the object is closed.
    // Refuses a device of another vendor than 0x0B2C.
    virtual BOOL OpenDevice();

    // Wakes the listening pass wherever it waits, waits for the task to end (at most 2 s),
    // then closes the descriptor. Cannot fail. Safe from any thread at any time: while
    // one close runs, another close (or open) of the same object waits for it.
    virtual void CloseDevice();

    // Starts a new exchange: drops what is left of earlier ones (a row not yet read,
    // records queued on the node, a row half assembled), sends aNumBytes bytes as one
    // output report under the write report ID, then sets the write-performed event.
    // aTimeout is only logged. TRUE on full success.
    virtual BOOL SetReport(BYTE aNumBytes, BYTE* aByteArray, DWORD aTimeout);

    // Not provided: FALSE for every input, writes nothing.
    virtual BOOL GetReport(BYTE aNumBytes, BYTE* aByteArray);

    // Not provided: FALSE for every input, changes nothing.
    virtual BOOL SetData(LPCTSTR aUsagePath, LPCTSTR aValue, INT aDataType);

    // The IDs read at the last successful open (0 before the first).
    virtual USHORT getVendorID();
    virtual USHORT getProductID();

    // Installs the sink of every log message; null removes it.
    static void SetLogFunction(logFunctionPtr aLogFunctionPointer);

    // Formats printf-style into at most 255 characters and passes the text, with the
    // level unchanged, to the sink. Without a sink nothing is formatted.
    static void LogDebug(int alogLevel, const char* formatStr, ...) __attribute__((format(printf, 2, 3)));

    // The list of device node paths found by the last enumeration.
    static void AddPath(const char* path);  // appends a copy
    static void ClearPaths();
    static char* GetPath();  // first entry or null; owned by the list

    // Probes "/dev/usb/" for the supported UPS (vendor 0x0B2C on hiddev0), fills one
    // record per device into the caller's array (ppDiscoveryInfoArray is the address of
    // its first record, aSizeArray its length) and refills the path list. Returns the
    // number of records filled; 0 when nothing was found or the arguments are refused.
    static int EnumPowerDevices(int aSizeArray, UPSDiscoveryInfo** ppDiscoveryInfoArray);

    // TRUE while a device descriptor is held (a descriptor of 0 counts as open).
    BOOL IsDeviceOpen();

    // The object's own copies of its creation strings, or null.
    LPTSTR GetDevicePath();
    LPTSTR GetDeviceKey();

    // Not provided: null for every input. (A value block, were one returned, would come
    // from malloc and belong to the caller.)
    PVOID GetData(LPCTSTR aUsagePath, INT aDataType);
    PVOID GetDataRange(LPCTSTR aUsagePath, INT anEndPoint);

    int getInputReportByteLength();

    // Waits at most kReadRowTimeOut ms for a row and copies the whole 64-byte row store
    // into the caller's buffer (which must hold at least 64 bytes). TRUE when copied.
    BOOL copyPolybeamRow(BYTE* aCallerSuppliedBuffer, BYTE aSizeOfBuffer);

    // Sends a message of 1 to 63 bytes on an open device. TRUE when sent.
    BOOL writeMultiByteMessage(BYTE* aMessgePtr, BYTE aMessageSize);
    BOOL writeSingleByteCommand(BYTE aCommand);

    // The query for the report IDs of the row protocol: finds none, so the
    // defaults apply. Writes neither out-parameter; FALSE.
    BOOL findPolybeamReports(UCHAR* aReceiveID, UCHAR* aTransmitID);

    // Closes every object whose device is open; runs at process exit, before the task
    // library's pool is torn down. Safe beside any other close.
    static void CloseEveryOpenDevice();

    // A copy of the row store as it stands (64 bytes), taken under the store lock.
    static void CopyRowStore(BYTE* aBuffer64);

private:
    friend class InputReportListeningTask;

    BOOL initializeInputReportListeningTask();
    void CleanupInputReportListeningTask();
    void SignalReportListeners(BYTE* aReceivedByteData, BYTE aBufSize, BYTE aNumBytesRead);
    // Publishes the assembled row only while it answers the latest write and the pass's
    // task has not been told to stop; otherwise the row is dropped and no reader woken.
    void PublishRowOf(unsigned aRowWrite, BYTE aBufSize, BYTE aNumBytesRead);
    // Waits until the node is readable and reads it. anAnsweredWrite receives the latest
    // write at the moment of the read (left alone when nothing was read).
    ssize_t WaitForAndReadRowData(hiddev_event* aHidEventArray, int anArraySize, unsigned* anAnsweredWrite);

    // True once closing has asked the task that runs the calling pass to stop.
    static bool ListeningStopRequested();
    // Under theExchange.lock: reads what the node holds now without blocking, at most
    // kMaxDiscardReads times. Returns the number of records dropped.
    int DiscardQueuedRecords();
    // Opening after the node is open: attributes, vendor check, task, report IDs.
    BOOL StartOpenedDevice();

    // Heap copies (strdup) of node paths, released when emptied or destroyed.
    struct PathList
    {
        std::vector<char*> paths;
        ~PathList();
    };

    static logFunctionPtr theLogFunctionPtr;
    static PathList thePathList;
    Poco::Event* m_PolybeamRowArrivedEvent;
    Poco::Mutex* _mutex;
    static BYTE m_PolybeamRow[kDefaultInputReportByteLength];
    static Poco::Mutex theRowStoreMutex;  // one lock for the one row store of all objects
    BYTE* pOverlappedIOBuffer;
    BYTE thePBReadReportID;
    BYTE thePBWriteReportID;
    LPTSTR theDevicePath;
    LPTSTR theDeviceKey;
    // -1 while closed. Changed under theLifecycleMutex and theExchange.lock; read by
    // the host's threads and the listening pass.
    std::atomic<int> theDeviceHandle;
    USHORT theVendorID;
    USHORT theProductID;
    int theInputReportByteLength;
    // The running task (or one that closing gave up waiting for), one reference held,
    // or null. Guarded by theLifecycleMutex.
    InputReportListeningTask* theInputReportListeningTask;
    Poco::TaskManager* theTaskManager;
    Poco::Event* theWritePerformedEvent;

    // Opening and closing one object run one at a time: a second closer waits for
    // the first and then finds the device closed. Guards theDeviceHandle's changes
    // and theInputReportListeningTask. Taken before theExchange.lock.
    Poco::Mutex theLifecycleMutex;

    // The step between the host's writes and the rows that answer them. A write counts
    // itself here before its report goes out; records read from the node answer the
    // latest write at the time they are read, and a row is published only while it
    // still answers the latest write.
    struct Exchange
    {
        // Held around every read() of the node (the pass's and a write's discarding)
        // and around a write's discarding and sending, so the two never read at once.
        // Nothing logs while holding it. Taken before _mutex.
        Poco::Mutex lock;
        // The sequence number of the latest write. Written under both lock and _mutex,
        // so either one is enough to read it.
        unsigned latestWrite = 0;
        // The latest write whose answer a pass has begun to read (lock). A pass woken by
        // a write that is already being served reads nothing for it.
        unsigned servedWrite = 0;
    };
    Exchange theExchange;
};

#endif
