// The native device object behind one UPS handle of the Java host, the
// discovery record, the log sink type and the library's constants.
//
// One UsbUps object holds one opened hiddev node ("/dev/usb/hiddevN"): its
// descriptor, the USB IDs, the report IDs of the row protocol, the buffer in
// which the listening task assembles a row, its own copy of the last row it
// published, and the two events of the write/row handshake; the locks are
// listed, with their order, beside the members they guard. What the objects
// on one node share is a HiddevNode. The log sink, the list of enumerated
// node paths and the row store are static: one for the whole library.
//
// Results are BOOL TRUE/FALSE, a count, a null pointer or -1; nothing here
// throws an exception of its own.
#ifndef NORVIA_USB_UPS_H
#define NORVIA_USB_UPS_H

#include "WindowsTypes.h"

#include <Poco/Condition.h>
#include <Poco/Mutex.h>

#include <linux/hiddev.h>
#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

#include "ExchangeSession.h"
#include "HiddevNode.h"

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
// The same, and aDeviceInfo receives the kernel's whole answer.
BOOL HidD_GetAttributes(int HidDeviceObject_handle, PHIDD_ATTRIBUTES Attributes, hiddev_devinfo* aDeviceInfo);

// Where a USB device sits: its bus, its number on the bus (a new one at every plug-in) and the number
// of its HID interface. Two looks at a node see the same device only when all three agree.
struct UsbAddress
{
    int bus = -1;
    int device = -1;
    int interface = -1;
};

// One UPS found by discovery, with what its record does not hold: the node it was found at, its IDs
// and the USB address the kernel gave for it there (so that an opening of that node can tell that it
// reached the same device).
struct DiscoveredUps
{
    std::string path;  // "/dev/usb/hiddevN"
    UPSDiscoveryInfo record;
    USHORT vendorID = 0;
    USHORT productID = 0;
    UsbAddress address;
};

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
    // (also when it was open already); FALSE otherwise, and then the object is closed. The node's
    // open(2) and HIDIOCGDEVINFO wait in the kernel while a write to the node is inside HIDIOCSREPORT
    // (up to 10 s); a close meanwhile returns at once, and this opening then undoes itself (FALSE).
    // A second opening of the object meanwhile waits for the first one's outcome.
    // Refuses a device of another vendor than 0x0B2C. The listening tasks of all objects run
    // on the task library's shared pool of 16 threads: a 17th open object is refused (logged),
    // and a closed object whose task has not yet ended still holds its thread.
    virtual BOOL OpenDevice();
    // The same opening, of the node at aNodePath instead of the first enumerated one (null: the first).
    BOOL OpenDeviceAt(const char* aNodePath);

    // Refuses further writes, ends a write's wait for an owed answer, wakes the listening pass
    // wherever it waits and waits for the task to end (at most 2 s), then gives the descriptor
    // back: its close(2) runs on a thread of its own, waited for within the same 2 s (it can wait in
    // the kernel for a write of another process), or, while a write of this process is inside the
    // kernel on the node, as soon as that write returns. Cannot fail. Safe from any thread at any
    // time: while one close runs, another close (or open) of the same object waits for it; an opening
    // that waits in the kernel is cancelled, not waited for.
    virtual void CloseDevice();

    // Starts a new exchange. While the answer to an earlier write on the node is owed, first waits
    // for it (at most kOwedAnswerBoundMs from that write's report; a close ends the wait and the
    // write answers FALSE). Then drops what is left of earlier exchanges (a row not yet read,
    // records queued on the descriptor, a row half assembled), sends aNumBytes bytes as one output
    // report under the write report ID, and sets the write-performed event. aTimeout is only
    // logged. TRUE on full success; only once OpenDevice has returned TRUE.
    virtual BOOL SetReport(BYTE aNumBytes, BYTE* aByteArray, DWORD aTimeout);

    // Not provided: FALSE for every input, writes nothing.
    virtual BOOL GetReport(BYTE aNumBytes, BYTE* aByteArray);

    // Not provided: FALSE for every input, changes nothing.
    virtual BOOL SetData(LPCTSTR aUsagePath, LPCTSTR aValue, INT aDataType);

    // The IDs read at the last successful open (0 before the first).
    virtual USHORT getVendorID();
    virtual USHORT getProductID();
    // The USB address of the device that the last opening reached (all -1 before the first).
    UsbAddress getUsbAddress();
    // TRUE once the open session found its device gone: a read that the kernel failed with EIO or
    // ENODEV, or a write it refused with ENODEV (the descriptor of an unplugged device). FALSE while
    // closed, and again after the next opening.
    BOOL IsDeviceGone();

    // Installs the sink of every log message; null removes it.
    static void SetLogFunction(logFunctionPtr aLogFunctionPointer);

    // Formats printf-style into at most 255 characters and passes the text, with the
    // level unchanged, to the sink. Without a sink nothing is formatted.
    static void LogDebug(int alogLevel, const char* formatStr, ...) __attribute__((format(printf, 2, 3)));

    // Writes aText and a line end to standard output in one insertion, so that lines of the host's
    // threads and of the listening tasks never tear each other apart.
    static void WriteLine(const std::string& aText);

    // The list of device node paths found by the last enumeration.
    static void AddPath(const char* path);  // appends a copy
    static void ClearPaths();
    static char* GetPath();  // first entry or null; owned by the list
    static std::vector<std::string> DiscoveredPaths();  // a copy of the whole list, in its order

    // Probes the hiddev nodes of "/dev/usb/" in the order of their numbers for the supported
    // UPS (vendor 0x0B2C; a node whose USB device sysfs shows with another vendor is not
    // opened), fills one record per UPS into the caller's array (ppDiscoveryInfoArray is the
    // address of its first record, aSizeArray its length) and puts the new path list, made
    // aside, in the old one's place. Returns the number of records filled; 0 when nothing
    // was found or the arguments are refused (the path list is then empty).
    static int EnumPowerDevices(int aSizeArray, UPSDiscoveryInfo** ppDiscoveryInfoArray);
    // The same discovery, with its lines and its new path list, giving up to aMost UPSes with their
    // nodes and addresses, in the path list's order. Empty when nothing was found or aMost < 1.
    static std::vector<DiscoveredUps> DiscoverPowerDevices(int aMost);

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
    // The same wait, then copies this object's own latest row (published with the row store, but
    // only by this object's listening pass), so that rows of objects on other nodes never reach it.
    BOOL copyOwnRow(BYTE* aCallerSuppliedBuffer, BYTE aSizeOfBuffer);

    // Sends a message of 1 to 63 bytes on an open device. TRUE when sent.
    BOOL writeMultiByteMessage(BYTE* aMessgePtr, BYTE aMessageSize);
    BOOL writeSingleByteCommand(BYTE aCommand);

    // The query for the report IDs of the row protocol: finds none, so the
    // defaults apply. Writes neither out-parameter; FALSE.
    BOOL findPolybeamReports(UCHAR* aReceiveID, UCHAR* aTransmitID);

    // Closes every object whose device is open, with one deadline of 2 s for all of them
    // (their tasks are told to stop at once); runs at process exit, before the task library's
    // pool is torn down. Safe beside any other close. An object whose opening or closing holds
    // it past the deadline is left as it is.
    static void CloseEveryOpenDevice();

    // Guards the message calls' staging buffers (the bridge's and writeMultiByteMessage's); held
    // only while copying, never across a wait or a device call.
    static Poco::Mutex& StagingMutex();

    // A copy of the row store as it stands (64 bytes), taken under the store lock.
    static void CopyRowStore(BYTE* aBuffer64);

private:
    friend class InputReportListeningTask;

    // What a listening pass is told by the task that runs it, asked once per pass: whether to stop,
    // and the descriptor that wakes its wait for the device when it should.
    struct PassControl
    {
        const std::atomic<bool>* stop;  // null: a pass run outside a task never stops early
        int wakeDescriptor;             // -1: none
        bool StopRequested() const { return stop != nullptr && stop->load(); }
    };
    typedef ExchangeSession::Write Write;

    BOOL initializeInputReportListeningTask();
    // Tells the running task to stop and wakes its pass wherever it waits; does not wait.
    void RequestTaskStop();
    // Stops the task and waits for it at most aMilliseconds; true once it has ended (or there was
    // none), and then it is released. A task that has not ended is kept.
    bool EndTask(long aMilliseconds);
    // Stops the running task of the closing session, at most aMilliseconds. A task that has not
    // ended is kept, marked as given up on, so that the next opening waits for it rather than running
    // a second one. True once it has ended (or there was none, or it is one given up on before).
    bool CleanupInputReportListeningTask(long aMilliseconds);
    // Publishes the assembled row while it answers the object's latest write, the session is open
    // and the pass is not told to stop; otherwise drops it and wakes no reader. True when published.
    bool SignalReportListeners(BYTE* aReceivedByteData, BYTE aBufSize, BYTE aNumBytesRead, Write aRowWrite,
                               const PassControl& aControl);
    // Waits until the node has records, and reads them (never blocking). Returns how many records of
    // the row usage the read brought, moved to the front of aHidEventArray in the order they came
    // (records of other usages are skipped). anAnswered receives the latest write at the moment of the
    // read (left alone when nothing was read). -1 when the pass is to end: told to stop, the session
    // is no longer open, the wait failed, or the device is gone.
    ssize_t WaitForAndReadRowData(hiddev_event* aHidEventArray, int anArraySize, Write* anAnswered,
                                  const PassControl& aControl);
    // Under _mutex: reads what the descriptor holds now, at most kMaxDiscardReads times. Returns the
    // number of records dropped.
    int DiscardQueuedRecords(int aDescriptor);
    // Under theLifecycleMutex, opening after the node is open and queried (anAttributes null when the
    // query failed): the session's descriptor and USB address, vendor check, report IDs, task.
    BOOL StartOpenedDevice(int aDescriptor, const char* aPath, const HIDD_ATTRIBUTES* anAttributes,
                           const UsbAddress& anAddress);
    // Under theLifecycleMutex: the work of closing (CloseDevice, a failed opening, the destructor and
    // the exit), waiting at most aTaskWaitMs for the listening task. Answers the descriptor's close(2),
    // started and not waited for: the caller waits for it once it has let go of the lock. An opening
    // that waits in the kernel is only told to undo itself.
    HiddevNode::PendingClose CloseOpenedDevice(long aTaskWaitMs);
    // The first step of closing, also under theLifecycleMutex: the session closing (no new write, read
    // or publication), the writes waiting for an owed answer woken and the listening task told to
    // stop. False when closed or closing already.
    bool BeginClosing();
    ExchangeSession::Phase SessionPhase();
    // A copy of the first enumerated path, or "" when there is none.
    static std::string FirstPath();

    static std::atomic<logFunctionPtr> theLogFunctionPtr;
    Poco::Event* m_PolybeamRowArrivedEvent;
    Poco::Mutex* _mutex;
    static BYTE m_PolybeamRow[kDefaultInputReportByteLength];
    // The object's own copy of the last row it published; guarded by _mutex.
    BYTE theOwnRow[kDefaultInputReportByteLength];
    static Poco::Mutex theRowStoreMutex;
    BYTE* pOverlappedIOBuffer;
    BYTE thePBReadReportID;
    BYTE thePBWriteReportID;
    LPTSTR theDevicePath;
    LPTSTR theDeviceKey;
    // The session's descriptor while it is opening or open, -1 from the moment closing begins:
    // written by theSession alone, read without a lock by IsDeviceOpen and by a write waiting on the
    // node.
    std::atomic<int> theDeviceHandle;
    USHORT theVendorID;
    USHORT theProductID;
    UsbAddress theUsbAddress;  // guarded by _mutex; written by opening, with the session's descriptor
    int theInputReportByteLength;
    // The running task (or one that closing gave up waiting for), one reference held, or null.
    // Guarded by theLifecycleMutex, like theTaskAbandoned (theNode changes under it too).
    InputReportListeningTask* theInputReportListeningTask;
    // True while theInputReportListeningTask is one that a close gave up waiting for.
    bool theTaskAbandoned;
    Poco::TaskManager* theTaskManager;
    Poco::Event* theWritePerformedEvent;
    // The node of the open session (kept after closing: nodes are never freed), or null. Set by
    // opening, before the session opens.
    std::atomic<HiddevNode*> theNode;
    // Under theLifecycleMutex: an opening waits in the kernel (its open(2) or query) without the lock.
    // A close (or the exit) meanwhile closes the session, and the opening undoes itself when it comes
    // back. theOpeningEnded is signalled then.
    bool theOpening;
    Poco::Condition theOpeningEnded;

    // The session: its phase, descriptor, device-gone flag and latest and served writes (see
    // ExchangeSession.h). Guarded by _mutex; its phase changes under theLifecycleMutex too.
    ExchangeSession theSession;
    Poco::FastMutex theLifecycleMutex;

    // The locks, and the order in which they are taken (A -> B: B may be taken while A is held, never
    // the other way round):
    //
    //   theLifecycleMutex -> _mutex -> theRowStoreMutex
    //   innermost, nothing taken under them: HiddevNode::theMutex, theStagingMutex, the registries'
    //   mutexes (open objects, nodes, paths, the bridge's handles), the task's end mutex
    //
    // No lock that a close, an open or the exit takes is held across a call that can wait in the
    // kernel (open(2), close(2), an ioctl of the node): every wait of a write, an open and a close for
    // the kernel happens without a lock, and a write's turn on the node is a state of the node, not a
    // held lock. A write still waits for the write before it on the same node to leave the kernel.
    //
    // - theLifecycleMutex (per object, not recursive): one opening or closing at a time; guards
    //   theInputReportListeningTask, theTaskAbandoned, theNode, theOpening (with theOpeningEnded) and
    //   the changes of the session's phase. Held across the task's stop (at most 2 s), never by a write
    //   or a read. Kernel calls under it: the task's wake descriptor (eventfd(2), its write(2) and
    //   close(2)), which never wait. The node's open(2) and query run without it; its close(2) runs on
    //   a closer thread.
    // - _mutex (per object), the exchange lock: guards theSession and theOwnRow; held around every
    //   read() of the node and the poll(0) and read() of a write's drop step (the descriptor is
    //   non-blocking, so none waits), the publication of a row and the copy of the object's own row.
    //   Nothing logs and nothing waits under it.
    // - theRowStoreMutex (the library's): the row store m_PolybeamRow; no kernel call.
    // - HiddevNode::theMutex (per node): the node's phase (idle, sending, owed), its ticket and bound,
    //   the closes waiting and running; no kernel call but the making of a closer thread (close(2)
    //   itself runs on that thread, without the lock).
    // - theStagingMutex (the library's, StagingMutex()): the staging buffers of the message calls;
    //   held only while copying; no kernel call.
    // - the registries' mutexes: the open (and opening) objects that the exit closes, the nodes, the
    //   enumerated paths, the bridge's handles; no kernel call.
    // - the task's end mutex: whether its body has ended and the descriptor to close then; no kernel
    //   call (the close is handed to the node after it is let go).
};

#endif
