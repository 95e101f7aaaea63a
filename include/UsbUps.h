// The native device object behind one UPS handle of the Java host, the log sink type and the
// library's constants (the discovery record is DiscoveryRecord.h's).
//
// One UsbUps object holds one opened hiddev node ("/dev/usb/hiddevN") through its session (the
// descriptor, the phase, the latest writes: ExchangeSession.h), the USB IDs, the buffer in which the
// listening task assembles a row, its own copy of the last row it published, its listening task and
// the two events of the write/row handshake; the locks are listed, with their order, in the table at
// the end of the class. What the objects on one node share is a HiddevNode. The log sink, the list of
// enumerated node paths and the row store are static: one for the whole library.
//
// Results are BOOL TRUE/FALSE, a count, a null pointer or -1; nothing here
// throws an exception of its own.
#ifndef NORVIA_USB_UPS_H
#define NORVIA_USB_UPS_H

#include "WindowsTypes.h"

#include <linux/hiddev.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "DiscoveryRecord.h"
#include "ExchangeSession.h"
#include "HiddevNode.h"
#include "Locks.h"

namespace Poco
{
class Event;
class Task;
class TaskManager;
}

class InputReportListeningTask;
class PendingLines;

// Receives every log message: a level (LOG_ERROR .. LOG_INFO) and the text,
// valid only during the call. Must accept calls from any thread at once.
typedef void (*logFunctionPtr)(int aLoggingLevel, const char* aLogString);

const USHORT kSupportedVendorID = 0x0B2C;      // the only vendor whose devices are discovered and opened
// The report IDs of the row protocol: the answer's input report and the message's output report. The
// query for them (findPolybeamReports) finds none on any device of this system, so these are the IDs.
const BYTE kReadReportID = 0x89;
const BYTE kWriteReportID = 0x90;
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

// The row publisher's check of its arguments (SignalReportListeners): a buffer, a size above 1 and a
// count above 1 within the buffer. Logs the refusal lines and returns false when refused.
bool RowPublicationAccepted(const BYTE* aReceivedByteData, BYTE aBufSize, BYTE aNumBytesRead);

class UsbUps
{
public:
    // Keeps its own copies of both strings (either may be null). A new object is closed.
    UsbUps(LPCTSTR aDevicePath, LPCTSTR aDeviceKey);

    // Closes the device if open, then waits until the task library's shared pool is idle
    // (TaskManager::joinAll): delete an object only while no other object is open.
    virtual ~UsbUps() REQUIRES(!theLifecycleMutex, !_mutex);

    // One listening pass: waits for a write, reads the answer, publishes a row. Returns 0.
    virtual unsigned int PerformInputReportListen() REQUIRES(!_mutex);

    // Opens the first enumerated node and starts listening. TRUE when open on return
    // (also when it was open already); FALSE otherwise, and then the object is closed. The node's
    // open(2) and HIDIOCGDEVINFO wait in the kernel while a write to the node is inside HIDIOCSREPORT
    // (up to 10 s), and a task that an earlier close gave up on is waited for (at most 2 s); the
    // opening's lines can wait in the log sink or on standard output. A close meanwhile, at any of
    // these, returns at once, and this opening then undoes itself (FALSE). A second opening of the
    // object meanwhile waits for the first one's outcome (at most 15 s).
    // Refuses a device of another vendor than 0x0B2C. The listening tasks of all objects run
    // on the task library's shared pool of 16 threads: a 17th open object is refused (logged),
    // and a closed object whose task has not yet ended still holds its thread.
    virtual BOOL OpenDevice() REQUIRES(!theLifecycleMutex, !_mutex);
    // The same opening, of the node at aNodePath instead of the first enumerated one (null: the first).
    BOOL OpenDeviceAt(const char* aNodePath) REQUIRES(!theLifecycleMutex, !_mutex);

    // Refuses further writes, ends a write's wait for an owed answer, wakes the listening pass
    // wherever it waits and waits for the task to end (at most 2 s), then gives the descriptor
    // back: its close(2) runs on a thread of its own, waited for within the same 2 s (it can wait in
    // the kernel for a write of another process), or, while a write of this process is inside the
    // kernel on the node, as soon as that write returns (and when no thread can be had for it, once
    // one can). Cannot fail. Safe from any thread at any time: a close beside another close waits for
    // the task as the other one does and whichever comes first ends the session, so neither waits for
    // the other's lines; an opening under way is cancelled, not waited for. Its only wait beyond the
    // 2 s is for its own lines, in a log sink or a standard output that blocks.
    virtual void CloseDevice() REQUIRES(!theLifecycleMutex, !_mutex);

    // Starts a new exchange. While the answer to an earlier write on the node is owed, first waits
    // for it (at most kOwedAnswerBoundMs from that write's report; a close ends the wait and the
    // write answers FALSE). Then drops what is left of earlier exchanges (a row not yet read,
    // records queued on the descriptor, a row half assembled), sends aNumBytes bytes as one output
    // report under the write report ID, and sets the write-performed event. aTimeout is only
    // logged. TRUE on full success; only once OpenDevice has returned TRUE.
    virtual BOOL SetReport(BYTE aNumBytes, BYTE* aByteArray, DWORD aTimeout) REQUIRES(!_mutex);

    // Not provided: FALSE for every input, writes nothing.
    virtual BOOL GetReport(BYTE aNumBytes, BYTE* aByteArray);

    // Not provided: FALSE for every input, changes nothing.
    virtual BOOL SetData(LPCTSTR aUsagePath, LPCTSTR aValue, INT aDataType);

    // The IDs read at the last successful open (0 before the first).
    virtual USHORT getVendorID();
    virtual USHORT getProductID();
    // The USB address of the device that the last opening reached (all -1 before the first).
    UsbAddress getUsbAddress() REQUIRES(!_mutex);
    // TRUE once the open session found its device gone (its phase Gone): a read that the kernel failed
    // with EIO or ENODEV, or a write it refused with ENODEV (the descriptor of an unplugged device). FALSE
    // while closed, and again after the next opening.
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

    // TRUE while the session holds the node's descriptor: from the moment an opening has adopted it
    // (before the device is checked, when writes are still refused) until a close, or the opening's own
    // undoing, begins. Read from the session's phase, without a lock.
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
    BOOL copyPolybeamRow(BYTE* aCallerSuppliedBuffer, BYTE aSizeOfBuffer) EXCLUDES(theRowStoreMutex);

    // Waits at most aMilliseconds (never more than kReadRowTimeOut) for a row and copies the row store as
    // copyPolybeamRow does. TRUE when copied.
    BOOL CopyRowWithin(BYTE* aCallerSuppliedBuffer, BYTE aSizeOfBuffer, long aMilliseconds)
        EXCLUDES(theRowStoreMutex);
    // The same wait, then copies this object's own latest row (published with the row store, but
    // only by this object's listening pass), so that rows of objects on other nodes never reach it.
    BOOL copyOwnRow(BYTE* aCallerSuppliedBuffer, BYTE aSizeOfBuffer) REQUIRES(!_mutex);
    // copyOwnRow, waiting at most aMilliseconds (never more than kReadRowTimeOut).
    BOOL CopyOwnRowWithin(BYTE* aCallerSuppliedBuffer, BYTE aSizeOfBuffer, long aMilliseconds) REQUIRES(!_mutex);

    // What WriteMessageBefore did: sent the message; sent nothing because the deadline passed while the
    // write still had to wait (for an answer owed to an earlier write on the node, or that write's
    // report in the kernel); or sent nothing for another reason (refused, closed, the kernel's error).
    enum class WriteOutcome
    {
        Sent,
        DeadlinePassed,
        NotSent
    };
    // Sends a message of 1 to 63 bytes through SetReport (its checks and lines), from a copy of its own
    // (no staging buffer), as the Java API's writes do, but waits for its turn on the node only until
    // aDeadline.
    // Once the report is handed to the kernel, the kernel's own wait inside HIDIOCSREPORT (up to 10 s for
    // a device that takes no report) is not cut short.
    WriteOutcome WriteMessageBefore(const BYTE* aMessage, BYTE aMessageSize,
                                    std::chrono::steady_clock::time_point aDeadline) REQUIRES(!_mutex);

    // Sends a message of 1 to 63 bytes on an open device. TRUE when sent.
    BOOL writeMultiByteMessage(BYTE* aMessgePtr, BYTE aMessageSize) REQUIRES(!_mutex) EXCLUDES(theStagingMutex);
    BOOL writeSingleByteCommand(BYTE aCommand) REQUIRES(!_mutex) EXCLUDES(theStagingMutex);

    // The query for the report IDs of the row protocol: finds none, so the
    // defaults apply. Writes neither out-parameter; FALSE.
    BOOL findPolybeamReports(UCHAR* aReceiveID, UCHAR* aTransmitID);

    // Closes every object whose device is open, with one deadline of 2 s for all of them
    // (their tasks are told to stop at once); runs at process exit, before the task library's
    // pool is torn down. Safe beside any other close; an opening under way is cancelled. A task that
    // does not end by the deadline (one held in the log sink, say) is given up on.
    static void CloseEveryOpenDevice() NO_THREAD_SAFETY_ANALYSIS;  // takes no lock itself; the analysis
                                                                    // cannot say that of every object

    // Guards the message calls' staging buffers (the bridge's and writeMultiByteMessage's); held
    // only while copying, never across a wait or a device call.
    static Mutex theStagingMutex;

    // A copy of the row store as it stands (64 bytes), taken under the store lock.
    static void CopyRowStore(BYTE* aBuffer64) EXCLUDES(theRowStoreMutex);

private:
    friend class InputReportListeningTask;
    friend class PendingLines;

    // What a listening pass is told by the task that runs it, asked once per pass: whether to stop,
    // and the descriptor that wakes its wait for the device when it should.
    struct PassControl
    {
        const InputReportListeningTask* task;  // null: a pass run outside a task never stops early
        int wakeDescriptor;                    // -1: none
        bool StopRequested() const;
    };
    typedef ExchangeSession::Write Write;

    // SetReport with its wait for the node bounded by aDeadline (*aDeadlinePassed tells that it ended so).
    BOOL SendReport(BYTE aNumBytes, BYTE* aByteArray, DWORD aTimeout, std::chrono::steady_clock::time_point aDeadline,
                    bool* aDeadlinePassed) REQUIRES(!_mutex);

    // The references to tasks that a step under theLifecycleMutex let go of: released by ReleaseTasks
    // once the lock is let go (the last one closes the task's wake descriptor).
    typedef std::vector<InputReportListeningTask*> TaskReferences;
    static void ReleaseTasks(TaskReferences& aTasks);
    // A descriptor that a step under theLifecycleMutex took from the session, given back by GiveBack
    // (through its node, on a closer thread) once the lock is let go; none when node is null.
    struct DescriptorToClose
    {
        HiddevNode* node = nullptr;
        int descriptor = -1;
    };
    static void GiveBack(const DescriptorToClose& aClose, std::chrono::steady_clock::time_point aDeadline);

    // One opening's own facts, handed from step to step (OpenDeviceAt). Each step is one transition of
    // the session's opening phases (ExchangeSession.h).
    struct Opening
    {
        std::string path;
        // A task that an earlier close gave up on, given its time to end before the node is opened (two
        // tasks never run on one object): a reference of the opening's own, or null.
        InputReportListeningTask* earlierTask = nullptr;
        // The number of the descriptor the session adopted, shown to the capability query alone (which
        // reads nothing); -1 before. The session alone gives the descriptor back.
        int adopted = -1;
        bool haveAttributes = false;
        HIDD_ATTRIBUTES attributes = {};
        InputReportListeningTask* task = nullptr;  // made without the lock; the object's once back under it
    };
    enum class OpeningBegun
    {
        Begun,
        AlreadyOpen,
        Refused
    };
    // Under theLifecycleMutex: Closed -> OpeningInKernel, once another opening of the object has its
    // outcome (which is then this one's) and a close under way has finished; the object remembered for
    // the exit. Refused (logged) when there is no node to open or the session cannot begin.
    OpeningBegun BeginOpening(const char* aNodePath, Opening& anOpening) REQUIRES(!theLifecycleMutex, !_mutex);
    // Under theLifecycleMutex: waits (releasing it) while another opening of the object is under way, at
    // most kOpeningWaitMs; false (logged) when it has not ended by then.
    bool AwaitAnotherOpening(PendingLines& aLines) REQUIRES(theLifecycleMutex, !_mutex);
    // Under theLifecycleMutex, the session closed: the node to open chosen, Closed -> OpeningInKernel, a
    // task given up on taken along for its wait, and the object remembered for the exit.
    OpeningBegun BeginSessionOpening(const char* aNodePath, Opening& anOpening, PendingLines& aLines)
        REQUIRES(theLifecycleMutex, !_mutex);
    // Without a lock, OpeningInKernel -> OpeningAdopted: waits for anOpening's earlier task, opens and
    // queries the node in the kernel, and the session adopts the descriptor (also when cancelled meanwhile,
    // so that it is the session's to give back).
    void OpenInKernel(Opening& anOpening) REQUIRES(!theLifecycleMutex, !_mutex);
    // Without a lock, in OpeningAdopted: the device checked (another vendor's is refused) and the task made
    // ("USING SELECT", the line of its making, its "Constructed"), unless a close came meanwhile.
    void MakeTask(Opening& anOpening) REQUIRES(!theLifecycleMutex, !_mutex);
    // Back under theLifecycleMutex: OpeningAdopted -> OpeningStartingTask -> Open with the task started, or
    // the opening undone (its descriptor given back once the lock is let go). True when opened.
    bool FinishOpening(Opening& anOpening) REQUIRES(!theLifecycleMutex, !_mutex);
    // Opening, without a lock: "USING SELECT", the line of the task's making, and the task made (not
    // started; its constructor writes its "Constructed" line). A task that an earlier close gave up on (anEarlierTask)
    // must have ended by now. Null when no task can be made.
    InputReportListeningTask* initializeInputReportListeningTask(InputReportListeningTask* anEarlierTask)
        EXCLUDES(theLifecycleMutex);
    // Under theLifecycleMutex, opening: starts the object's task on the task library's pool. False when
    // it cannot be started (logged to aLines).
    bool StartListeningTask(PendingLines& aLines) REQUIRES(theLifecycleMutex);
    // Tells the running task to stop and wakes its pass wherever it waits; does not wait.
    void RequestTaskStop(PendingLines& aLines) REQUIRES(theLifecycleMutex);
    // Publishes the assembled row while it answers the object's latest write, the session is open
    // and the pass is not told to stop; otherwise drops it and wakes no reader. True when published.
    bool SignalReportListeners(BYTE* aReceivedByteData, BYTE aBufSize, BYTE aNumBytesRead, Write aRowWrite,
                               const PassControl& aControl) REQUIRES(!_mutex) EXCLUDES(theRowStoreMutex);
    // Waits until the node has records, and reads them (never blocking). Returns how many records of
    // the row usage the read brought, moved to the front of aHidEventArray in the order they came
    // (records of other usages are skipped). anAnswered receives the latest write at the moment of the
    // read (left alone when nothing was read). -1 when the pass is to end: told to stop, the session
    // is no longer open, the wait failed, or the device is gone.
    ssize_t WaitForAndReadRowData(hiddev_event* aHidEventArray, int anArraySize, Write* anAnswered,
                                  const PassControl& aControl) REQUIRES(!_mutex);
    // Under _mutex: reads what the descriptor holds now, at most kMaxDiscardReads times. Returns the
    // number of records dropped.
    int DiscardQueuedRecords(int aDescriptor) REQUIRES(_mutex);
    // Under theLifecycleMutex, in OpeningAdopted: -> OpeningStartingTask, the task made without the lock
    // started (StartOpenedDevice), -> Open, with the opening's last lines. False when no task could be
    // started (the session then still in OpeningStartingTask, for UndoOpening).
    bool OpenWithTask(Opening& anOpening, PendingLines& aLines, TaskReferences& aReleased)
        REQUIRES(theLifecycleMutex, !_mutex);
    // Under theLifecycleMutex, in OpeningStartingTask: aTask the object's and started (a task given up on
    // by an earlier close, ended now, let go of). False when the task cannot be started.
    bool StartOpenedDevice(InputReportListeningTask* aTask, PendingLines& aLines, TaskReferences& aReleased)
        REQUIRES(theLifecycleMutex, !_mutex);
    // Under theLifecycleMutex: an opening that does not go on ends its session (closed, with a task
    // made but never started let go of); the session's descriptor, when it has one, is to be given
    // back. With aLogAsClose, the lines of a close come with it (the device refused, or its task).
    DescriptorToClose UndoOpening(const std::string& aPath, bool aLogAsClose, PendingLines& aLines,
                                  TaskReferences& aReleased) REQUIRES(theLifecycleMutex, !_mutex);
    // The two steps of a close, each under theLifecycleMutex, with the wait for the task between them
    // and without the lock (CloseDevice, and the exit for every object at once). BeginClose: the session
    // closing (no new write, read or publication), the writes waiting for an owed answer woken and the
    // task told to stop; false when there is nothing more to do (closed, or an opening under way, which
    // then undoes itself). *aTask receives a reference to the task to wait for, or null.
    bool BeginClose(PendingLines& aLines, InputReportListeningTask** aTask) REQUIRES(theLifecycleMutex, !_mutex);
    // EndClose, once aTask (from BeginClose) has ended or the wait for it is over: the session closed and
    // its descriptor to be given back; a task that has not ended is given up on and closes the descriptor
    // itself when it ends. Nothing when another close ended the session meanwhile.
    DescriptorToClose EndClose(InputReportListeningTask* aTask, PendingLines& aLines, TaskReferences& aReleased)
        REQUIRES(theLifecycleMutex, !_mutex);
    // BeginClose and EndClose, each taking theLifecycleMutex for itself (the exit's steps), with their
    // lines written after it.
    bool BeginCloseLocked(InputReportListeningTask** aTask) REQUIRES(!theLifecycleMutex, !_mutex);
    DescriptorToClose EndCloseLocked(InputReportListeningTask* aTask, TaskReferences& aReleased)
        REQUIRES(!theLifecycleMutex, !_mutex);
    // An opening -> OpeningCancelled, or Open (or Gone) -> Closing, with the writes woken and the task told
    // to stop. False when closed, closing or cancelled already.
    bool BeginClosing(PendingLines& aLines) REQUIRES(theLifecycleMutex, !_mutex);
    // A copy of the first enumerated path, or "" when there is none.
    static std::string FirstPath();

    // The locks, in the order they are taken (see the table at the end of the class).
    Mutex theLifecycleMutex ACQUIRED_BEFORE(_mutex);
    Mutex _mutex ACQUIRED_BEFORE(theRowStoreMutex);
    static Mutex theRowStoreMutex;

    // Read without a lock: an atomic, swapped whole by SetLogFunction.
    static std::atomic<logFunctionPtr> theLogFunctionPtr;
    // Made by the constructor, freed by the destructor; the events lock themselves.
    Poco::Event* m_PolybeamRowArrivedEvent;
    static BYTE m_PolybeamRow[kDefaultInputReportByteLength] GUARDED_BY(theRowStoreMutex);
    // The object's own copy of the last row it published.
    BYTE theOwnRow[kDefaultInputReportByteLength] GUARDED_BY(_mutex);
    // The listening pass's assembly buffer: only the pass uses it, and two passes of one object never
    // run at once (an opening does not start a task while one given up on still runs).
    BYTE* pOverlappedIOBuffer;
    // Copies made by the constructor, never changed.
    LPTSTR theDevicePath;
    LPTSTR theDeviceKey;
    // Written by an opening, read without a lock by the getters: atomics.
    std::atomic<USHORT> theVendorID;
    std::atomic<USHORT> theProductID;
    // Written by opening, with the session's descriptor.
    UsbAddress theUsbAddress GUARDED_BY(_mutex);
    int theInputReportByteLength;  // set by the constructor, never changed
    // The task of the session (made by the opening, running once it opened), one reference held, or null.
    InputReportListeningTask* theInputReportListeningTask GUARDED_BY(theLifecycleMutex);
    // A task that a close gave up waiting for (it may still run, and gives the descriptor back when it
    // ends), one reference held, or null: the next opening waits for it, and lets go of it once ended.
    InputReportListeningTask* theGivenUpTask GUARDED_BY(theLifecycleMutex);
    Poco::TaskManager* theTaskManager;  // made by the constructor; locks itself
    Poco::Event* theWritePerformedEvent;
    // The node of the session (kept after closing: nodes are never freed), or null. Set by the opening's
    // first step under theLifecycleMutex, before the session holds a descriptor; read without a lock by
    // writes and passes, which only run once it does (an atomic, and the node it names lives for ever).
    std::atomic<HiddevNode*> theNode;
    // Signalled under theLifecycleMutex whenever an opening ends (opened or undone): a second opening
    // waits on it while the session's phase says an opening is under way.
    Condition theOpeningEnded;

    // The session's phase (Closed, the opening's phases, Open, Gone, Closing): written by theSession alone,
    // under _mutex; read without a lock by the device-open and device-gone checks, by an opening or a
    // close under theLifecycleMutex, and by a write waiting for its turn on the node (which is handed
    // this view, never the descriptor).
    ExchangeSession::PhaseView theSessionPhase;
    // The session: its descriptor and latest and served writes (see ExchangeSession.h), and its phase,
    // which it keeps in theSessionPhase. Its opening and closing transitions are made under
    // theLifecycleMutex too.
    ExchangeSession theSession GUARDED_BY(_mutex);

    // The lock table. Clang's thread-safety analysis checks it in the suite's clang build (include/Locks.h):
    // every member named below as guarded is declared GUARDED_BY its lock, and a function that needs a
    // lock, or must not hold one, says so (REQUIRES). Order (A -> B: B may be taken while A is held, never
    // the other way round):
    //
    //   theLifecycleMutex -> _mutex -> theRowStoreMutex
    //   theLifecycleMutex -> the task's theStateMutex -> HiddevNode::theMutex
    //   innermost, nothing taken under them: HiddevNode::theMutex, theStagingMutex, the registries'
    //   mutexes (open objects, nodes, paths, the bridge's handles), and the
    //   locks inside Poco's events and task manager
    //
    // | lock (one per)             | guards                                  | kernel calls it may cover    |
    // |----------------------------|-----------------------------------------|------------------------------|
    // | theLifecycleMutex (object) | theInputReportListeningTask,            | the task's wake: write(2) of |
    // |                            | theGivenUpTask, the waits on            | its eventfd; the task's start|
    // |                            | theOpeningEnded, the session's opening  | on the pool (pthread_create);|
    // |                            | and closing transitions (with _mutex)   | none of them waits           |
    // | _mutex (object)            | theSession (its descriptor, writes and  | read(2) and poll(0) of the   |
    // |                            | every phase change), theUsbAddress,     | non-blocking descriptor      |
    // |                            | theOwnRow                               |                              |
    // | theRowStoreMutex (library) | m_PolybeamRow                           | none                         |
    // | theStagingMutex (library)  | the message calls' staging buffers      | none                         |
    // | HiddevNode::theMutex (node)| the node's phase, ticket, bound, closes | pthread_create of a closer   |
    // | registries' (library)      | their sets and lists                    | none                         |
    // | theStateMutex (task)       | the task's state changes, the descriptor| none (the descriptor is      |
    // |                            | given up to it                          | handed to its node)          |
    //
    // What no lock that a close, an open or the exit takes (theLifecycleMutex, _mutex, the node's) is
    // ever held across: a call of the log sink, a write to standard output (both are made after the
    // lock is let go, from PendingLines, in their order), close(2), open(2) or an ioctl of the node, and
    // a wait for a task or another thread. Opening, closing and the exit take theLifecycleMutex only
    // for steps that never wait, and wait between them without it: for the task (at most 2 s), for the
    // kernel, for their own lines. A write's turn on the node is a state of the node, not a held lock;
    // a write still waits for the write before it on the same node to leave the kernel.
    //
    // No lock is recursive, and none is taken twice by one thread: every function that takes a lock of
    // its object declares REQUIRES(!lock), which the analysis (-Wthread-safety-negative) then demands of
    // every caller within the class, so a call path that would take one again does not compile. _mutex,
    // once a recursive Poco::Mutex, is therefore a plain one. The exit (CloseEveryOpenDevice) is left out
    // of the analysis, which cannot prove "not held" of every object it visits; it takes no lock itself,
    // only through each object's BeginCloseLocked and EndCloseLocked, which are checked.
    //
    // Read without a lock, and why that is safe:
    // - theSessionPhase: an atomic, written by theSession alone under _mutex. Its readers act on a phase
    //   that can change the moment after: the device-open and device-gone checks answer for that moment; a
    //   write waiting on the node looks again when a close wakes it (WakeWriters) and takes the session's
    //   descriptor only from theSession under _mutex; an opening or a close reads it under
    //   theLifecycleMutex, under which every opening and closing transition is made (the adoption and a
    //   device found gone, made under _mutex alone, keep an opening an opening and an open session open).
    // - theLogFunctionPtr, theNode, theVendorID, theProductID: atomics. theNode is set by the opening's
    //   first step, under theLifecycleMutex, before the session holds a descriptor; nodes are never freed.
    // - kReadReportID, kWriteReportID: constants of the library.
    // - theDevicePath, theDeviceKey, theInputReportByteLength, the events, theTaskManager: set by the
    //   constructor, never changed until the destructor (the events and the task manager lock themselves).
    // - pOverlappedIOBuffer: the listening pass's alone, and one object runs one pass at a time (an
    //   opening never starts a task while one given up on still runs).
};

#endif
