// Input row listening: the background task of an open device, the listening
// pass that reads the UPS's answer to a write, and publication of the row.
#include "InputReportListeningTask.h"
#include "PendingLines.h"
#include "RowAssembly.h"
#include "UsbUps.h"

#include <Poco/Event.h>
#include <Poco/Exception.h>
#include <Poco/TaskManager.h>
#include <Poco/ThreadPool.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <exception>
#include <iostream>

namespace
{
const unsigned kRowUsage = 0xFF8600FD;     // usage page 0xFF86, usage ID 0x00FD
const unsigned kPauseBeforeReadUs = 10000;  // lets the whole answer arrive before a read
const char* const kTaskName = "InputReportListeningTask";
}  // namespace

// ---------------------------------------------------------------------------
// The listening task

namespace
{
// The task whose body runs on this pool thread: each pass asks it once what tells it to stop.
thread_local InputReportListeningTask* tCurrentTask = nullptr;
}  // namespace

InputReportListeningTask::InputReportListeningTask(const std::string& aTaskName, void* anArgList)
    : Poco::Task(aTaskName),
      theArgList(anArgList),
      theWakeDescriptor(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    UsbUps::WriteLine(name() + ": Constructed");
}

InputReportListeningTask::~InputReportListeningTask()
{
    if (theWakeDescriptor >= 0)
        close(theWakeDescriptor);
}

void InputReportListeningTask::CloseWakeDescriptor()
{
    const int descriptor = theWakeDescriptor.exchange(-1);
    if (descriptor >= 0)
        close(descriptor);
}

InputReportListeningTask* InputReportListeningTask::Current()
{
    return tCurrentTask;
}

void InputReportListeningTask::Begin()
{
    MutexLock lock(theStateMutex);
    if (theState.load() == State::Made)
        theState = State::Running;
    theStateChanged.NotifyAll();
}

bool InputReportListeningTask::RequestStop()
{
    {
        MutexLock lock(theStateMutex);
        const State state = theState.load();
        if (state == State::Made || state == State::Running)
            theState = State::Stopping;
        theStateChanged.NotifyAll();
    }
    cancel();
    const std::uint64_t wake = 1;
    return write(theWakeDescriptor, &wake, sizeof wake) == static_cast<ssize_t>(sizeof wake);
}

bool InputReportListeningTask::GiveUp(HiddevNode* aNode, int aDescriptor)
{
    MutexLock lock(theStateMutex);
    if (theState.load() == State::Ended)
        return false;
    theState = State::GivenUp;
    theNodeToClose = aNode;
    theDescriptorToClose = aDescriptor;
    return true;
}

void InputReportListeningTask::Ended()
{
    MutexLock lock(theStateMutex);
    // Handed to the node, which never closes under its lock nor on this thread: waiters that see Ended
    // know the descriptor is on its way back.
    if (theState.load() == State::GivenUp && theNodeToClose != nullptr)
        theNodeToClose->CloseDescriptor(theDescriptorToClose);
    theNodeToClose = nullptr;
    theDescriptorToClose = -1;
    theState = State::Ended;
    theStateChanged.NotifyAll();
}

bool InputReportListeningTask::WaitUntilEnded(long aMilliseconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMilliseconds);
    MutexLock lock(theStateMutex);
    while (theState.load() != State::Ended)
        if (!theStateChanged.WaitUntil(theStateMutex, deadline))
            return theState.load() == State::Ended;
    return true;
}

void InputReportListeningTask::runTask()
{
    Begin();
    UsbUps::WriteLine(name() + ": starting");
    if (theArgList == nullptr)
    {
        UsbUps::WriteLine("theArgList = NULL\n");
        Ended();
        return;
    }
    UsbUps* pUPS = static_cast<UsbUps*>(theArgList);
    tCurrentTask = this;
    try
    {
        while (!StopRequested())
            pUPS->PerformInputReportListen();
    }
    catch (const std::exception& error)
    {
        UsbUps::LogDebug(LOG_ERROR, "%s: %s", name().c_str(), error.what());
    }
    catch (...)
    {
        UsbUps::LogDebug(LOG_ERROR, "%s: unknown exception", name().c_str());
    }
    tCurrentTask = nullptr;
    UsbUps::WriteLine(name() + ": finished");
    Ended();
}

InputReportListeningTask* UsbUps::initializeInputReportListeningTask(InputReportListeningTask* anEarlierTask)
{
    WriteLine("USING SELECT");
    if (anEarlierTask != nullptr)
    {
        // Closing gave up waiting for this task; it has been told to stop, and the opening gave it its
        // time to end: two tasks never run on one object.
        LogDebug(LOG_DEBUG, "initializeInputReportListeningTask() - theInputReportListeningTask already exists");
        if (!anEarlierTask->WaitUntilEnded(0))
        {
            LogDebug(LOG_ERROR, "initializeInputReportListeningTask() - the previous listening task has not ended");
            return nullptr;
        }
    }
    else
    {
        LogDebug(LOG_DEBUG, "initializeInputReportListeningTask() - called");
    }

    InputReportListeningTask* task = new (std::nothrow) InputReportListeningTask(kTaskName, this);  // "Constructed"
    if (task == nullptr)
        return nullptr;
    if (!task->CanBeWoken())
    {
        LogDebug(LOG_ERROR, "initializeInputReportListeningTask() - eventfd: %s", std::strerror(errno));
        task->release();
        return nullptr;
    }
    return task;
}

bool UsbUps::StartListeningTask(PendingLines& aLines)
{
    InputReportListeningTask* task = theInputReportListeningTask;
    // The task manager owns the task and deletes it as soon as its body ends, which
    // may be while closing still uses it: the object keeps a reference of its own.
    task->duplicate();
    try
    {
        theTaskManager->start(task);
    }
    catch (const Poco::NoThreadAvailableException&)
    {
        // The task manager dropped its reference; the object's goes with the undone opening.
        const int threads = Poco::ThreadPool::defaultPool().capacity();
        aLines.Log(LOG_ERROR,
                   "initializeInputReportListeningTask() - cannot start the task: all %d threads of the task "
                   "library's pool are in use; at most %d objects can be open at once, and a closed object "
                   "holds its thread until its task has ended",
                   threads, threads);
        return false;
    }
    catch (const Poco::Exception& error)
    {
        aLines.Log(LOG_ERROR, "initializeInputReportListeningTask() - cannot start the task: %s",
                   error.displayText().c_str());
        return false;
    }
    aLines.Log(LOG_INFO, "theInputReportListeningTask Started");
    return true;
}

void UsbUps::RequestTaskStop(PendingLines& aLines)
{
    InputReportListeningTask* task = theInputReportListeningTask;
    if (task == nullptr)
        return;
    if (!task->StopRequested() && !task->RequestStop())
        aLines.Log(LOG_ERROR, "RequestTaskStop() - wake: %s", std::strerror(errno));
    // Wakes a pass that waits for a write; the wake descriptor wakes one that waits for the
    // device. It sees the stop request and ends without publishing.
    theWritePerformedEvent->set();
}

// ---------------------------------------------------------------------------
// One listening pass

bool UsbUps::PassControl::StopRequested() const
{
    return task != nullptr && task->StopRequested();
}

unsigned int UsbUps::PerformInputReportListen()
{
    const int L = theInputReportByteLength;
    const int kReadSize = L * static_cast<int>(sizeof(hiddev_event));
    hiddev_event hid_event[kDefaultInputReportByteLength];
    RowAssembly row(pOverlappedIOBuffer, L);
    row.Clear();

    InputReportListeningTask* task = InputReportListeningTask::Current();
    const PassControl control{task, task != nullptr ? task->WakeDescriptor() : -1};

    // The node this pass's writes went to (a later opening may change the object's).
    HiddevNode* const node = theNode.load();
    // Done with the answer to that write: no later write need wait for it. A pass told to stop leaves
    // it owed: the answer may still come, and a write after the next opening waits for it.
    auto finished = [node, &control](Write aWrite) {
        if (!control.StopRequested() && node != nullptr)
            node->Answered(aWrite);
    };

    LogDebug(LOG_DEBUG, "PerformInputReportListen, BEFORE wait");
    theWritePerformedEvent->wait();
    LogDebug(LOG_DEBUG, "PerformInputReportListen, AFTER wait");
    Write rowWrite = 0;  // the write this row answers: the latest one at its first read
    {
        // A write made while the last pass assembled a row set the event, and that pass served the
        // write already: nothing more to read for it. A close woke the pass: nothing to serve either.
        MutexLock exchangeLock(_mutex);
        rowWrite = theSession.WriteToServe();
    }
    if (rowWrite == 0)
        return 0;

    // Starts the row with the read just made, reading on while a read brings no records of the row
    // usage: records of another usage, or none, are not the answer, which is still to come. False when
    // reading ended first (told to stop, the session closing, the wait failed or the device is gone).
    ssize_t dwBytesRead = 0;
    auto startRow = [&]() {
        while (!row.Start(kReadReportID, hid_event, dwBytesRead))
        {
            if (dwBytesRead < 0)
            {
                finished(rowWrite);
                return false;
            }
            dwBytesRead = WaitForAndReadRowData(hid_event, kReadSize, &rowWrite, control);
            LogDebug(LOG_DEBUG, "HID Event received, dwBytesRead = %d", static_cast<int>(dwBytesRead));
        }
        return true;
    };

    dwBytesRead = WaitForAndReadRowData(hid_event, kReadSize, &rowWrite, control);
    LogDebug(LOG_DEBUG, "HID Event received, dwBytesRead = %d", static_cast<int>(dwBytesRead));
    if (!startRow())
        return 0;

    for (;;)
    {
        LogDebug(LOG_DEBUG, "dwBytesRead = %d, SP = %d", static_cast<int>(dwBytesRead), row.Position());
        if (row.IsComplete())
        {
            LogDebug(LOG_DEBUG, "Complete Row(%d), sending signal!!", row.Position() - 1);
            if (SignalReportListeners(pOverlappedIOBuffer, static_cast<BYTE>(L + 1),
                                      static_cast<BYTE>(row.PublishLength()), rowWrite, control))
                LogDebug(LOG_DEBUG, "Calling m_PolybeamRowArrivedEvent->set()");
            finished(rowWrite);
            return 0;
        }
        LogDebug(LOG_DEBUG, "Row not complete, dwBytesRead = %d, SP = %d", static_cast<int>(dwBytesRead),
                 row.Position());
        Write readWrite = rowWrite;
        dwBytesRead = WaitForAndReadRowData(hid_event, kReadSize, &readWrite, control);
        LogDebug(LOG_DEBUG, "read more data..., dwBytesRead = %d, SP = %d", static_cast<int>(dwBytesRead),
                 row.Position());
        if (readWrite != rowWrite)
        {
            // A write came while this row was assembled: the row is abandoned, and this
            // read is the first of the new write's answer.
            finished(rowWrite);
            rowWrite = readWrite;
            row.Clear();
            if (!startRow())
                return 0;
            continue;
        }
        if (!row.Continue(hid_event, dwBytesRead))
        {
            finished(rowWrite);  // abandoned: failed, or past the row
            return 0;
        }
    }
}

ssize_t UsbUps::WaitForAndReadRowData(hiddev_event* aHidEventArray, int anArraySize, Write* anAnswered,
                                      const PassControl& aControl)
{
    int device = -1;
    {
        MutexLock exchangeLock(_mutex);
        device = theSession.ReadableDescriptor();
    }
    if (device < 0)
    {
        LogDebug(LOG_ERROR, "WaitForAndReadRowData, theDeviceHandle is < 0");
        return -1;
    }

    ssize_t bytes = 0;
    int error = 0;
    for (;;)
    {
        // poll() rather than select(): an fd_set cannot hold a descriptor of 1024 or
        // more, which a busy virtual machine easily hands out. The descriptor stays open
        // while the pass polls it: closing waits for the task, or leaves the close to it.
        // A stop makes the wake descriptor readable, and the check before the read ends the pass.
        pollfd file_descriptors[2] = {{device, POLLIN, 0}, {aControl.wakeDescriptor, POLLIN, 0}};
        int ready = poll(file_descriptors, aControl.wakeDescriptor >= 0 ? 2 : 1, -1);
        LogDebug(LOG_DEBUG, "select() = %d", ready);
        if (ready < 0)
        {
            error = errno;
            LogDebug(LOG_DEBUG, "select() returned %d", ready);
            LogDebug(LOG_DEBUG, "%s", std::strerror(error));
            return -1;
        }

        usleep(kPauseBeforeReadUs);

        // Never beside a write's counting and dropping: the records read here answer the
        // latest write at this moment. The descriptor is non-blocking, so this never waits.
        {
            MutexLock exchangeLock(_mutex);
            if (aControl.StopRequested() || !theSession.MayRead(device))
                return -1;
            bytes = read(device, aHidEventArray, anArraySize);
            error = errno;
            if (bytes < 0 && (error == EAGAIN || error == EWOULDBLOCK))
                continue;  // taken meanwhile (a write dropped what woke the pass): wait again
            *anAnswered = theSession.ReadMade(bytes < 0 && (error == EIO || error == ENODEV));
        }
        break;
    }
    ssize_t dwBytesRead = bytes < 0 ? bytes : bytes / static_cast<ssize_t>(sizeof(hiddev_event));
    LogDebug(LOG_DEBUG, "dwBytesRead = %d, theDeviceHandle = %d", static_cast<int>(dwBytesRead), device);
    if (dwBytesRead < 0)
    {
        LogDebug(LOG_ERROR, "Failed to read from the file.");
        LogDebug(LOG_ERROR, "%s", std::strerror(error));
        if (error == EIO || error == ENODEV)
        {
            // An unplugged node stays readable for ever: reading again would only spin.
            LogDebug(LOG_ERROR, "WaitForAndReadRowData, the device is gone: no more reads until it is closed");
            return -1;
        }
        return 0;
    }
    if (dwBytesRead == 0)
        return 0;
    if (aHidEventArray[0].hid != kRowUsage)
        LogDebug(LOG_ERROR, "Incorrect hid usage: %X", aHidEventArray[0].hid);
    // The UPS's own reports come on the same endpoint as its answers, and one read may hold records
    // of both, in any order: the answer is made of the row usage's records alone.
    dwBytesRead = KeepRecordsOfUsage(aHidEventArray, dwBytesRead, kRowUsage);
    if (dwBytesRead == 0)
        return 0;
    LogDebug(LOG_DEBUG, "hiddev_event: 0x%04x:0x%04x -  ", aHidEventArray[0].hid >> 16,
             aHidEventArray[0].hid & 0xFFFF);
    return dwBytesRead;
}

bool RowPublicationAccepted(const BYTE* aReceivedByteData, BYTE aBufSize, BYTE aNumBytesRead)
{
    if (aReceivedByteData != nullptr && aBufSize > 1 && aNumBytesRead > 1 && aNumBytesRead <= aBufSize)
        return true;
    if (aReceivedByteData == nullptr)
        UsbUps::LogDebug(LOG_DEBUG, "SignalReportListeners() - aReceivedByteData == NULL");
    UsbUps::LogDebug(LOG_DEBUG, "SignalReportListeners() - aBufSize = %d", aBufSize);
    UsbUps::LogDebug(LOG_DEBUG, "SignalReportListeners() - aNumBytesRead = %d", aNumBytesRead);
    return false;
}

bool UsbUps::SignalReportListeners(BYTE* aReceivedByteData, BYTE aBufSize, BYTE aNumBytesRead, Write aRowWrite,
                                   const PassControl& aControl)
{
    if (!RowPublicationAccepted(aReceivedByteData, aBufSize, aNumBytesRead))
        return false;
    // Under the exchange lock, which a write also takes to count itself and to drop an unread
    // row, and which closing takes to end the session: a row is published before that write
    // (or that close) or never.
    MutexLock exchangeLock(_mutex);
    if (aControl.StopRequested() || !theSession.MayPublish(aRowWrite))
        return false;
    size_t length = aNumBytesRead < sizeof m_PolybeamRow ? aNumBytesRead : sizeof m_PolybeamRow;
    {
        MutexLock storeLock(theRowStoreMutex);
        std::memcpy(m_PolybeamRow, aReceivedByteData, length);
    }
    // The object's own copy, for readers that must see only its node's rows. Written as the store
    // is: the bytes past the row's length keep what the last row left there.
    std::memcpy(theOwnRow, aReceivedByteData, length);
    // The write-performed event is left alone: a write made while this row was
    // assembled is still to be answered.
    m_PolybeamRowArrivedEvent->set();
    return true;
}
