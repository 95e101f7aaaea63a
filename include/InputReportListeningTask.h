// The background task of one open UsbUps object: it repeats the listening pass
// (wait for a write, read the answer, publish a row) until it is told to stop
// (RequestStop; the task library's cancel alone is not relied on).
//
// The stop request, the wake descriptor and the ended signal belong to the task,
// not to its object: a task that closing gave up waiting for can only ever see
// its own stop request, never the state of a later open.
#ifndef NORVIA_INPUT_REPORT_LISTENING_TASK_H
#define NORVIA_INPUT_REPORT_LISTENING_TASK_H

#include <Poco/Event.h>
#include <Poco/Task.h>

#include "Locks.h"

#include <atomic>
#include <string>

class HiddevNode;

class InputReportListeningTask : public Poco::Task
{
public:
    // anArgList is the UsbUps object whose passes the task runs, or null.
    // Writes "<name>: Constructed" to standard output (the opening makes it without holding a lock).
    InputReportListeningTask(const std::string& aTaskName, void* anArgList);
    ~InputReportListeningTask() override;

    void runTask() override REQUIRES(!theEndMutex);

    // The task whose body runs on the calling thread, or null.
    static InputReportListeningTask* Current();

    // False when the wake descriptor could not be made: the task must not be started.
    bool CanBeWoken() const { return theWakeDescriptor.load() >= 0; }

    // Asks the body to end and wakes its pass wherever it waits for the device. The write wait
    // is woken by the object (its write-performed event). Logs nothing: false when the wake
    // descriptor could not be written (errno tells why).
    bool RequestStop();
    bool StopRequested() const { return theStopRequested.load(); }
    // The stop request itself, for the pass to look at (the task library forgets a cancel that
    // comes before the body starts, so the body never relies on isCancelled()).
    const std::atomic<bool>& StopFlag() const { return theStopRequested; }

    // Sits beside the device in the pass's poll set; readable once a stop is requested.
    int WakeDescriptor() const { return theWakeDescriptor.load(); }
    // Closes the wake descriptor; only once the body has ended (WaitUntilEnded), so that closing
    // the device gives back every descriptor of it before it returns. Else the destructor does.
    void CloseWakeDescriptor();

    // For a closing that gave up waiting: the body may still poll aDescriptor, so it is closed
    // (through its node) when the body ends. False when the body has ended meanwhile: the caller
    // closes it then.
    bool CloseWhenEnded(HiddevNode* aNode, int aDescriptor) REQUIRES(!theEndMutex);

    // True once the body has returned (or when it never ran and never will).
    bool WaitUntilEnded(long aMilliseconds) { return theEndedEvent.tryWait(aMilliseconds); }

private:
    void Ended() REQUIRES(!theEndMutex);

    void* theArgList;
    std::atomic<bool> theStopRequested;
    std::atomic<int> theWakeDescriptor;  // eventfd: closed by CloseWakeDescriptor, or else by the destructor
    Poco::Event theEndedEvent;  // manual reset: set once, seen by every waiter

    Mutex theEndMutex;
    bool theBodyEnded GUARDED_BY(theEndMutex) = false;
    HiddevNode* theNodeToClose GUARDED_BY(theEndMutex) = nullptr;
    int theDescriptorToClose GUARDED_BY(theEndMutex) = -1;
};

#endif
