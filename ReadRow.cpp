// Input row listening: the background task of an open device, the listening
// pass that reads the UPS's answer to a write, and publication of the row.
#include "InputReportListeningTask.h"
#include "RowAssembly.h"
#include "UsbUps.h"

#include <Poco/Event.h>
#include <Poco/Exception.h>
#include <Poco/Mutex.h>
#include <Poco/TaskManager.h>
#include <Poco/ThreadPool.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>

namespace
{
const unsigned kRowUsage = 0xFF8600FD;     // usage page 0xFF86, usage ID 0x00FD
const unsigned kPauseBeforeReadUs = 10000;  // lets the whole answer arrive before a read
const long kListeningStopTimeOutMs = 2000;  // a woken pass ends within one read pause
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
      theStopRequested(false),
      theWakeDescriptor(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      theEndedEvent(Poco::Event::EVENT_MANUALRESET)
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
    if (theWakeDescriptor >= 0)
        close(theWakeDescriptor);
    theWakeDescriptor = -1;
}

InputReportListeningTask* InputReportListeningTask::Current()
{
    return tCurrentTask;
}

bool InputReportListeningTask::RequestStop()
{
    theStopRequested = true;
    cancel();
    const std::uint64_t wake = 1;
    return write(theWakeDescriptor, &wake, sizeof wake) == static_cast<ssize_t>(sizeof wake);
}

void InputReportListeningTask::CloseWhenEnded(HiddevNode* aNode, int aDescriptor)
{
    {
        std::lock_guard<std::mutex> lock(theEndMutex);
        if (!theBodyEnded)
        {
            theNodeToClose = aNode;
            theDescriptorToClose = aDescriptor;
            return;
        }
    }
    aNode->CloseDescriptor(aDescriptor);
}

void InputReportListeningTask::Ended()
{
    HiddevNode* node = nullptr;
    int descriptor = -1;
    {
        std::lock_guard<std::mutex> lock(theEndMutex);
        theBodyEnded = true;
        node = theNodeToClose;
        descriptor = theDescriptorToClose;
        theDescriptorToClose = -1;
    }
    if (node != nullptr)
        node->CloseDescriptor(descriptor);
    theEndedEvent.set();
}

void InputReportListeningTask::runTask()
{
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

BOOL UsbUps::initializeInputReportListeningTask()
{
    WriteLine("USING SELECT");
    if (theInputReportListeningTask != nullptr)
    {
        // Closing gave up waiting for this task; it has been told to stop, and two
        // tasks never run on one object.
        LogDebug(LOG_DEBUG, "initializeInputReportListeningTask() - theInputReportListeningTask already exists");
        if (!EndTask(kListeningStopTimeOutMs))
        {
            LogDebug(LOG_ERROR, "initializeInputReportListeningTask() - the previous listening task has not ended");
            return FALSE;
        }
    }
    else
    {
        LogDebug(LOG_DEBUG, "initializeInputReportListeningTask() - called");
    }

    // A fresh start: nothing left over from an earlier session starts a pass or
    // answers a read.
    theWritePerformedEvent->reset();
    m_PolybeamRowArrivedEvent->reset();

    InputReportListeningTask* task = new (std::nothrow) InputReportListeningTask(kTaskName, this);
    if (task == nullptr)
        return FALSE;
    if (!task->CanBeWoken())
    {
        LogDebug(LOG_ERROR, "initializeInputReportListeningTask() - eventfd: %s", std::strerror(errno));
        task->release();
        return FALSE;
    }
    // The task manager owns the task and deletes it as soon as its body ends, which
    // may be while closing still uses it: the object keeps a reference of its own.
    task->duplicate();
    theInputReportListeningTask = task;
    try
    {
        theTaskManager->start(task);
    }
    catch (const Poco::NoThreadAvailableException&)
    {
        task->release();  // the task manager dropped its reference
        theInputReportListeningTask = nullptr;
        const int threads = Poco::ThreadPool::defaultPool().capacity();
        LogDebug(LOG_ERROR,
                 "initializeInputReportListeningTask() - cannot start the task: all %d threads of the task "
                 "library's pool are in use; at most %d objects can be open at once, and a closed object "
                 "holds its thread until its task has ended",
                 threads, threads);
        return FALSE;
    }
    catch (const Poco::Exception& error)
    {
        task->release();
        theInputReportListeningTask = nullptr;
        LogDebug(LOG_ERROR, "initializeInputReportListeningTask() - cannot start the task: %s",
                 error.displayText().c_str());
        return FALSE;
    }
    LogDebug(LOG_INFO, "theInputReportListeningTask Started");
    return TRUE;
}

void UsbUps::RequestTaskStop()
{
    InputReportListeningTask* task = theInputReportListeningTask;
    if (task == nullptr)
        return;
    if (!task->StopRequested() && !task->RequestStop())
        LogDebug(LOG_ERROR, "RequestTaskStop() - wake: %s", std::strerror(errno));
    // Wakes a pass that waits for a write; the wake descriptor wakes one that waits for the
    // device. It sees the stop request and ends without publishing.
    theWritePerformedEvent->set();
}

bool UsbUps::EndTask(long aMilliseconds)
{
    if (theInputReportListeningTask == nullptr)
        return true;
    RequestTaskStop();
    if (!theInputReportListeningTask->WaitUntilEnded(aMilliseconds))
        return false;
    theInputReportListeningTask->CloseWakeDescriptor();
    theInputReportListeningTask->release();
    theInputReportListeningTask = nullptr;
    theTaskAbandoned = false;
    theWritePerformedEvent->reset();
    return true;
}

bool UsbUps::CleanupInputReportListeningTask(long aMilliseconds)
{
    LogDebug(LOG_INFO, "CleanupInputReportListeningThread() - Called");
    if (theTaskAbandoned)
        return true;  // an earlier close gave up on it: it polls that session's descriptor, not this one's
    if (EndTask(aMilliseconds))
        return true;
    // Kept, so that the next open waits for it rather than running a second task.
    LogDebug(LOG_ERROR, "CleanupInputReportListeningThread() - the listening task did not end");
    theTaskAbandoned = true;
    return false;
}

// ---------------------------------------------------------------------------
// One listening pass

unsigned int UsbUps::PerformInputReportListen()
{
    const int L = theInputReportByteLength;
    const int kReadSize = L * static_cast<int>(sizeof(hiddev_event));
    hiddev_event hid_event[kDefaultInputReportByteLength];
    RowAssembly row(pOverlappedIOBuffer, L);
    row.Clear();

    InputReportListeningTask* task = InputReportListeningTask::Current();
    const PassControl control{task != nullptr ? &task->StopFlag() : nullptr,
                              task != nullptr ? task->WakeDescriptor() : -1};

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
        Poco::Mutex::ScopedLock exchangeLock(*_mutex);
        rowWrite = theSession.WriteToServe();
    }
    if (rowWrite == 0)
        return 0;

    // Starts the row with the read just made, reading on while a read brings no records of the row
    // usage: records of another usage, or none, are not the answer, which is still to come. False when
    // reading ended first (told to stop, the session closing, the wait failed or the device is gone).
    ssize_t dwBytesRead = 0;
    auto startRow = [&]() {
        while (!row.Start(thePBReadReportID, hid_event, dwBytesRead))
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
        Poco::Mutex::ScopedLock exchangeLock(*_mutex);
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
            Poco::Mutex::ScopedLock exchangeLock(*_mutex);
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

bool UsbUps::SignalReportListeners(BYTE* aReceivedByteData, BYTE aBufSize, BYTE aNumBytesRead, Write aRowWrite,
                                   const PassControl& aControl)
{
    if (!RowPublicationAccepted(aReceivedByteData, aBufSize, aNumBytesRead))
        return false;
    // Under the exchange lock, which a write also takes to count itself and to drop an unread
    // row, and which closing takes to end the session: a row is published before that write
    // (or that close) or never.
    Poco::Mutex::ScopedLock exchangeLock(*_mutex);
    if (aControl.StopRequested() || !theSession.MayPublish(aRowWrite))
        return false;
    size_t length = aNumBytesRead < sizeof m_PolybeamRow ? aNumBytesRead : sizeof m_PolybeamRow;
    {
        Poco::Mutex::ScopedLock storeLock(theRowStoreMutex);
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
