// Input row listening: the background task of an open device, the listening
// pass that reads the UPS's answer to a write, and publication of the row.
#include "InputReportListeningTask.h"
#include "RowAssembly.h"
#include "UsbUps.h"

#include <Poco/Event.h>
#include <Poco/Exception.h>
#include <Poco/Mutex.h>
#include <Poco/TaskManager.h>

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

// Writes one whole line to standard output in a single insertion, so that lines
// of the host's threads and of the listening task never tear each other apart.
void WriteLine(const std::string& aText)
{
    std::cout << (aText + "\n") << std::flush;
}
}  // namespace

// ---------------------------------------------------------------------------
// Row assembly

RowAssembly::RowAssembly(BYTE* aBuffer, int aRowLength) : theBuffer(aBuffer), theRowLength(aRowLength), thePosition(1)
{
}

void RowAssembly::Clear()
{
    std::memset(theBuffer, 0, theRowLength + 1);
    thePosition = 1;
}

bool RowAssembly::Start(BYTE aReadReportID, const hiddev_event* aRecords, ssize_t aCount)
{
    if (aCount <= 0 || aCount > theRowLength)
        return false;
    theBuffer[0] = aReadReportID;
    thePosition = 1;
    Append(aRecords, aCount);
    return true;
}

bool RowAssembly::Continue(const hiddev_event* aRecords, ssize_t aCount)
{
    if (aCount < 0 || thePosition + aCount > theRowLength)
        return false;
    Append(aRecords, aCount);
    return true;
}

void RowAssembly::Append(const hiddev_event* aRecords, ssize_t aCount)
{
    // Start and Continue keep thePosition + aCount within theRowLength + 1.
    for (ssize_t i = 0; i < aCount; ++i)
        theBuffer[thePosition + i] = static_cast<BYTE>(aRecords[i].value & 0xFF);
    thePosition += static_cast<int>(aCount);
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

// ---------------------------------------------------------------------------
// The listening task

InputReportListeningTask::InputReportListeningTask(const std::string& aTaskName, void* anArgList)
    : Poco::Task(aTaskName), theArgList(anArgList)
{
    WriteLine(name() + ": Constructed");
}

InputReportListeningTask::~InputReportListeningTask() = default;

void InputReportListeningTask::runTask()
{
    WriteLine(name() + ": starting");
    if (theArgList == nullptr)
    {
        WriteLine("theArgList = NULL\n");
        return;
    }
    UsbUps* pUPS = static_cast<UsbUps*>(theArgList);
    try
    {
        // The task library forgets a cancel that comes before the body starts, so
        // the object's own stop request is tested too.
        while (!isCancelled() && !pUPS->ListeningStopRequested())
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
    WriteLine(name() + ": finished");
    pUPS->ListeningTaskEnded();
}

BOOL UsbUps::initializeInputReportListeningTask()
{
    WriteLine("USING SELECT");
    if (theInputReportListeningTask != nullptr)
    {
        LogDebug(LOG_DEBUG, "initializeInputReportListeningTask() - theInputReportListeningTask already exists");
        theInputReportListeningTask->cancel();
        theInputReportListeningTask->release();
        theInputReportListeningTask = nullptr;
    }
    else
    {
        LogDebug(LOG_DEBUG, "initializeInputReportListeningTask() - called");
    }

    // A fresh start: no stop request, no write left over from before, and a wake
    // descriptor that closing signals.
    theListeningStopRequested = false;
    theWritePerformedEvent->reset();
    theListeningEndedEvent->reset();
    theWakeDescriptor = eventfd(0, EFD_CLOEXEC);
    if (theWakeDescriptor < 0)
    {
        LogDebug(LOG_ERROR, "initializeInputReportListeningTask() - eventfd: %s", std::strerror(errno));
        return FALSE;
    }

    InputReportListeningTask* task = new (std::nothrow) InputReportListeningTask(kTaskName, this);
    if (task == nullptr)
        return FALSE;
    // The task manager owns the task and deletes it as soon as its body ends, which
    // may be while closing still cancels it: the object keeps a reference of its own.
    task->duplicate();
    theInputReportListeningTask = task;
    try
    {
        theTaskManager->start(task);
    }
    catch (const Poco::Exception& error)
    {
        // The task manager dropped its reference; closing gives back the wake descriptor.
        task->release();
        theInputReportListeningTask = nullptr;
        LogDebug(LOG_ERROR, "initializeInputReportListeningTask() - cannot start the task: %s",
                 error.displayText().c_str());
        return FALSE;
    }
    LogDebug(LOG_INFO, "theInputReportListeningTask Started");
    return TRUE;
}

void UsbUps::CleanupInputReportListeningTask()
{
    LogDebug(LOG_INFO, "CleanupInputReportListeningThread() - Called");
    if (theInputReportListeningTask != nullptr)
    {
        // Wake the pass wherever it waits: the write wait through the event, the
        // device wait through the wake descriptor; it sees the stop request and
        // ends without publishing, and the task ends after it.
        theListeningStopRequested = true;
        theInputReportListeningTask->cancel();
        theWritePerformedEvent->set();
        const std::uint64_t wake = 1;
        if (write(theWakeDescriptor, &wake, sizeof wake) < 0)
            LogDebug(LOG_ERROR, "CleanupInputReportListeningThread() - wake: %s", std::strerror(errno));
        if (!theListeningEndedEvent->tryWait(kListeningStopTimeOutMs))
            LogDebug(LOG_ERROR, "CleanupInputReportListeningThread() - the listening task did not end");
        theInputReportListeningTask->release();
        theInputReportListeningTask = nullptr;
        theWritePerformedEvent->reset();
    }
    if (theWakeDescriptor >= 0)
    {
        close(theWakeDescriptor);
        theWakeDescriptor = -1;
    }
}

void UsbUps::ListeningTaskEnded()
{
    theListeningEndedEvent->set();
}

bool UsbUps::ListeningStopRequested() const
{
    return theListeningStopRequested.load();
}

// ---------------------------------------------------------------------------
// One listening pass

unsigned int UsbUps::PerformInputReportListen()
{
    const int L = theInputReportByteLength;
    hiddev_event hid_event[kDefaultInputReportByteLength];
    RowAssembly row(pOverlappedIOBuffer, L);
    row.Clear();

    LogDebug(LOG_DEBUG, "PerformInputReportListen, BEFORE wait");
    theWritePerformedEvent->wait();
    LogDebug(LOG_DEBUG, "PerformInputReportListen, AFTER wait");
    if (ListeningStopRequested())
        return 0;

    ssize_t dwBytesRead = WaitForAndReadRowData(hid_event, L * static_cast<int>(sizeof(hiddev_event)));
    LogDebug(LOG_DEBUG, "HID Event received, dwBytesRead = %d", static_cast<int>(dwBytesRead));
    if (!row.Start(thePBReadReportID, hid_event, dwBytesRead))
        return 0;

    for (;;)
    {
        LogDebug(LOG_DEBUG, "dwBytesRead = %d, SP = %d", static_cast<int>(dwBytesRead), row.Position());
        if (row.IsComplete())
        {
            LogDebug(LOG_DEBUG, "Complete Row(%d), sending signal!!", row.Position() - 1);
            if (!ListeningStopRequested())
                SignalReportListeners(pOverlappedIOBuffer, static_cast<BYTE>(L + 1),
                                      static_cast<BYTE>(row.PublishLength()));
            return 0;
        }
        LogDebug(LOG_DEBUG, "Row not complete, dwBytesRead = %d, SP = %d", static_cast<int>(dwBytesRead),
                 row.Position());
        dwBytesRead = WaitForAndReadRowData(hid_event, L * static_cast<int>(sizeof(hiddev_event)));
        LogDebug(LOG_DEBUG, "read more data..., dwBytesRead = %d, SP = %d", static_cast<int>(dwBytesRead),
                 row.Position());
        if (!row.Continue(hid_event, dwBytesRead))
            return 0;
    }
}

ssize_t UsbUps::WaitForAndReadRowData(hiddev_event* aHidEventArray, int anArraySize)
{
    if (theDeviceHandle < 0)
    {
        LogDebug(LOG_ERROR, "WaitForAndReadRowData, theDeviceHandle is < 0");
        return -1;
    }

    // poll() rather than select(): an fd_set cannot hold a descriptor of 1024 or
    // more, which a busy virtual machine easily hands out.
    pollfd file_descriptors[2] = {{theDeviceHandle, POLLIN, 0}, {theWakeDescriptor, POLLIN, 0}};
    int ready = poll(file_descriptors, theWakeDescriptor >= 0 ? 2 : 1, -1);
    LogDebug(LOG_DEBUG, "select() = %d", ready);
    if (ready < 0)
    {
        int error = errno;
        LogDebug(LOG_DEBUG, "select() returned %d", ready);
        LogDebug(LOG_DEBUG, "%s", std::strerror(error));
        return -1;
    }
    if (ListeningStopRequested())
        return -1;

    usleep(kPauseBeforeReadUs);
    if (ListeningStopRequested())
        return -1;

    ssize_t bytes = read(theDeviceHandle, aHidEventArray, anArraySize);
    int error = errno;
    ssize_t dwBytesRead = bytes < 0 ? bytes : bytes / static_cast<ssize_t>(sizeof(hiddev_event));
    LogDebug(LOG_DEBUG, "dwBytesRead = %d, theDeviceHandle = %d", static_cast<int>(dwBytesRead), theDeviceHandle);
    if (dwBytesRead < 0)
    {
        LogDebug(LOG_ERROR, "Failed to read from the file.");
        LogDebug(LOG_ERROR, "%s", std::strerror(error));
        return 0;
    }
    if (dwBytesRead == 0)
        return 0;
    if (aHidEventArray[0].hid != kRowUsage)
    {
        LogDebug(LOG_ERROR, "Incorrect hid usage: %X", aHidEventArray[0].hid);
        return 0;
    }
    LogDebug(LOG_DEBUG, "hiddev_event: 0x%04x:0x%04x -  ", aHidEventArray[0].hid >> 16,
             aHidEventArray[0].hid & 0xFFFF);
    return dwBytesRead;
}

void UsbUps::SignalReportListeners(BYTE* aReceivedByteData, BYTE aBufSize, BYTE aNumBytesRead)
{
    if (!RowPublicationAccepted(aReceivedByteData, aBufSize, aNumBytesRead))
        return;
    Poco::Mutex::ScopedLock rowLock(*_mutex);
    {
        Poco::Mutex::ScopedLock storeLock(theRowStoreMutex);
        size_t length = aNumBytesRead < sizeof m_PolybeamRow ? aNumBytesRead : sizeof m_PolybeamRow;
        std::memcpy(m_PolybeamRow, aReceivedByteData, length);
    }
    LogDebug(LOG_DEBUG, "Calling m_PolybeamRowArrivedEvent->set()");
    m_PolybeamRowArrivedEvent->set();
    theWritePerformedEvent->reset();
}
