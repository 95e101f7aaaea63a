// Opening and closing a device object: the steps of each, as transitions of its session (see
// ExchangeSession.h), with the lifecycle lock held only for steps that never wait.
#include "ExitClose.h"
#include "InputReportListeningTask.h"
#include "PendingLines.h"
#include "TimeLeft.h"
#include "UsbUps.h"

#include <Poco/Event.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace
{
const long kCloseTaskTimeOutMs = 2000;  // a close waits this long for the listening task and close(2)
const long kOpeningWaitMs = 15000;      // an opening waits this long for another one of the object (which
                                        // can wait 10 s in the kernel)

std::chrono::steady_clock::time_point CloseDeadline()
{
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseTaskTimeOutMs);
}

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

// ---------------------------------------------------------------------------
// Opening

// Opening takes the lifecycle lock twice, each time for a few steps that never wait, and between them
// waits for what can be slow without it: a task that an earlier close gave up on, the node's open(2)
// and query in the kernel, the task's making and the opening's own lines in the log sink and on
// standard output. Throughout (while the session's phase is an opening's) a close only cancels the
// opening and returns; the opening then undoes itself once back under the lock and answers FALSE.
BOOL UsbUps::OpenDevice()
{
    return OpenDeviceAt(nullptr);
}

BOOL UsbUps::OpenDeviceAt(const char* aNodePath)
{
    WriteLine("USING SELECT");
    Opening opening;
    switch (BeginOpening(aNodePath, opening))
    {
    case OpeningBegun::AlreadyOpen:
        return TRUE;
    case OpeningBegun::Refused:
        return FALSE;
    case OpeningBegun::Begun:
        break;
    }
    OpenInKernel(opening);
    MakeTask(opening);
    // TRUE when open on return: a close that came after the session opened has closed it again.
    return FinishOpening(opening) && IsDeviceOpen() ? TRUE : FALSE;
}

UsbUps::OpeningBegun UsbUps::BeginOpening(const char* aNodePath, Opening& anOpening)
{
    for (int attempt = 0;; ++attempt)
    {
        PendingLines lines;
        {
            MutexLock lifecycle(theLifecycleMutex);
            if (!AwaitAnotherOpening(lines))
                return OpeningBegun::Refused;
            if (theSessionPhase.IsOpen())
            {
                lines.Log(LOG_DEBUG, "UsbUps::OpenDevice() - Device already open");
                return OpeningBegun::AlreadyOpen;
            }
            // A close under way (the exit's, which ran out of time, or another thread's): finished first.
            if (theSessionPhase.Current() != ExchangeSession::Phase::Closing || attempt > 0)
                return BeginSessionOpening(aNodePath, anOpening, lines);
        }
        lines.Write();
        CloseDevice();
    }
}

bool UsbUps::AwaitAnotherOpening(PendingLines& aLines)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOpeningWaitMs);
    while (theSessionPhase.OpeningUnderWay())
    {
        if (!theOpeningEnded.WaitUntil(theLifecycleMutex, deadline) && theSessionPhase.OpeningUnderWay())
        {
            aLines.Log(LOG_ERROR, "UsbUps::OpenDevice() - another opening of this object has not ended");
            return false;
        }
    }
    return true;
}

UsbUps::OpeningBegun UsbUps::BeginSessionOpening(const char* aNodePath, Opening& anOpening, PendingLines& aLines)
{
    anOpening.path = aNodePath != nullptr ? std::string(aNodePath) : FirstPath();
    if (anOpening.path.empty())
    {
        aLines.Log(LOG_DEBUG, "Enumeration not previously run, or no devices detected.");
        return OpeningBegun::Refused;
    }
    {
        MutexLock exchangeLock(_mutex);
        if (!theSession.BeginOpening())
            return OpeningBegun::Refused;  // a close that did not finish in its time still holds it
    }
    theNode = &HiddevNode::Of(anOpening.path.c_str());
    if (theGivenUpTask != nullptr)
    {
        anOpening.earlierTask = theGivenUpTask;
        anOpening.earlierTask->duplicate();
    }
    RememberOpenObject(this);  // so that the exit cancels the opening too
    return OpeningBegun::Begun;
}

void UsbUps::OpenInKernel(Opening& anOpening)
{
    // A task given up on by an earlier close is given its time to end (two never run on one object),
    // then the node is opened and queried in the kernel.
    if (anOpening.earlierTask != nullptr)
        anOpening.earlierTask->WaitUntilEnded(kCloseTaskTimeOutMs);
    const int descriptor = OpenNodeDescriptor(anOpening.path.c_str());
    if (descriptor < 0)
        return;
    LogDebug(LOG_DEBUG, "UsbUps::OpenDevice() -> theDeviceHandle = %d", descriptor);
    anOpening.attributes.Size = sizeof anOpening.attributes;
    hiddev_devinfo info;
    std::memset(&info, 0, sizeof info);
    anOpening.haveAttributes = HidD_GetAttributes(descriptor, &anOpening.attributes, &info);
    UsbAddress address;
    if (anOpening.haveAttributes)
    {
        address = UsbAddress{static_cast<int>(info.busnum), static_cast<int>(info.devnum), static_cast<int>(info.ifnum)};
        theVendorID = anOpening.attributes.VendorID;  // readable also when the device is refused
        theProductID = anOpening.attributes.ProductID;
    }
    // The session holds the descriptor from here on (a close meanwhile takes it back from the session):
    // no write is taken before the session opens, the checks below included.
    bool adopted = false;
    {
        MutexLock exchangeLock(_mutex);
        adopted = theSession.Adopt(descriptor);
        if (adopted)
            theUsbAddress = address;
    }
    if (adopted)
        anOpening.adopted = descriptor;
    else
        theNode.load()->CloseDescriptor(descriptor);  // never: only this opening leaves its phases
}

void UsbUps::MakeTask(Opening& anOpening)
{
    if (anOpening.adopted < 0)
        return;
    try
    {
        // After an unplug another device can sit at the node: never send it the host's messages.
        if (anOpening.haveAttributes && anOpening.attributes.VendorID != kSupportedVendorID)
            LogDebug(LOG_ERROR, "UsbUps::OpenDevice() - vendor 0x%04x is not a Norvia UPS",
                     anOpening.attributes.VendorID);
        else if (theSessionPhase.Current() == ExchangeSession::Phase::OpeningAdopted &&
                 getUpsCapabilities(anOpening.adopted))
            anOpening.task = initializeInputReportListeningTask(anOpening.earlierTask);
    }
    catch (const std::exception& error)
    {
        LogDebug(LOG_ERROR, "UsbUps::OpenDevice() - %s", error.what());
    }
    catch (...)
    {
        LogDebug(LOG_ERROR, "UsbUps::OpenDevice() - unknown exception");
    }
}

bool UsbUps::FinishOpening(Opening& anOpening)
{
    DescriptorToClose undone;
    TaskReferences released;
    if (anOpening.earlierTask != nullptr)
        released.push_back(anOpening.earlierTask);
    bool opened = false;
    {
        PendingLines lines;
        MutexLock lifecycle(theLifecycleMutex);
        const ExchangeSession::Phase phase = theSessionPhase.Current();
        if (phase == ExchangeSession::Phase::OpeningAdopted)
            opened = OpenWithTask(anOpening, lines, released);
        else if (phase == ExchangeSession::Phase::OpeningCancelled)
            lines.Log(LOG_DEBUG, "UsbUps::OpenDevice() - closed while opening");
        if (!opened)  // a refused device or task logs as a close; a cancelled or failed opening does not
            undone = UndoOpening(anOpening.path, phase == ExchangeSession::Phase::OpeningAdopted, lines, released);
        if (anOpening.task != nullptr)
            released.push_back(anOpening.task);
        anOpening.task = nullptr;
    }
    ReleaseTasks(released);
    GiveBack(undone, CloseDeadline());
    return opened;
}

bool UsbUps::OpenWithTask(Opening& anOpening, PendingLines& aLines, TaskReferences& aReleased)
{
    {
        MutexLock exchangeLock(_mutex);
        theSession.StartTask();
    }
    bool started = false;
    try
    {
        InputReportListeningTask* adopted = anOpening.task;  // the object's from here on
        anOpening.task = nullptr;
        started = adopted != nullptr && StartOpenedDevice(adopted, aLines, aReleased);
    }
    catch (const std::exception& error)
    {
        aLines.Log(LOG_ERROR, "UsbUps::OpenDevice() - %s", error.what());
    }
    catch (...)
    {
        aLines.Log(LOG_ERROR, "UsbUps::OpenDevice() - unknown exception");
    }
    if (!started)
        return false;
    {
        MutexLock exchangeLock(_mutex);
        theSession.Opened();  // writes are taken from here on, never while the device is still checked
    }
    theOpeningEnded.NotifyAll();
    aLines.Log(LOG_DEBUG, "findPolybeamReports failed, using defaults");
    aLines.Log(LOG_DEBUG, "pB Write report ID = 0x%2x pB Read report ID = 0x%2x\n", kWriteReportID, kReadReportID);
    return true;
}

bool UsbUps::StartOpenedDevice(InputReportListeningTask* aTask, PendingLines& aLines, TaskReferences& aReleased)
{
    // The query finds no report IDs on any device of this system: the row protocol's are constants.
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
    return StartListeningTask(aLines);
}

UsbUps::DescriptorToClose UsbUps::UndoOpening(const std::string& aPath, bool aLogAsClose, PendingLines& aLines,
                                              TaskReferences& aReleased)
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
    DescriptorToClose undone;
    {
        MutexLock exchangeLock(_mutex);
        theSession.BeginClosing();  // unless a close cancelled it
        undone.descriptor = theSession.EndClosing();
    }
    theOpeningEnded.NotifyAll();
    ForgetOpenObject(this);
    if (aLogAsClose)
        aLines.Log(LOG_DEBUG, "Device Closed");
    if (undone.descriptor >= 0)
        undone.node = &HiddevNode::Of(aPath.c_str());
    return undone;
}

// ---------------------------------------------------------------------------
// Closing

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

bool UsbUps::BeginClose(PendingLines& aLines, InputReportListeningTask** aTask)
{
    aLines.Log(LOG_DEBUG, "CLOSING DEVICE");
    if (theSessionPhase.Current() == ExchangeSession::Phase::Closed || theSessionPhase.OpeningUnderWay())
    {
        // Closed, or an opening under way: cancelled, it ends the session when it is back under the lock.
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
    if (theSessionPhase.Current() != ExchangeSession::Phase::Closing || theInputReportListeningTask != aTask)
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

void UsbUps::GiveBack(const DescriptorToClose& aClose, std::chrono::steady_clock::time_point aDeadline)
{
    if (aClose.node == nullptr)
        return;
    const HiddevNode::PendingClose closing = aClose.node->CloseDescriptor(aClose.descriptor);
    aClose.node->WaitClosed(closing, aDeadline);  // what is left of it goes on without this thread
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
