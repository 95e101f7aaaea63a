// The background task of one open UsbUps object: it repeats the listening pass
// (wait for a write, read the answer, publish a row) until it is told to stop
// (RequestStop; the task library's cancel alone is not relied on).
//
// The task's own state machine, stored once (theState) and changed only by the four functions named:
//
//   Made --Begin--> Running --RequestStop--> Stopping --Ended--> Ended
//   Made --RequestStop--> Stopping                   (its body, should it begin, runs no pass)
//   Stopping --GiveUp(node, descriptor)--> GivenUp --Ended--> Ended, the descriptor given back
//
// Begin and Ended are the body's (on its pool thread), RequestStop the object's (a close, the exit, an
// undone opening), GiveUp a close's that stopped waiting: the descriptor its pass may still poll is then
// the task's to give back through its node, once the body has ended. The stop request, the wake
// descriptor and this state belong to the task, not to its object: a task that a close gave up on only
// ever sees its own state, never that of a later opening.
#ifndef NORVIA_INPUT_REPORT_LISTENING_TASK_H
#define NORVIA_INPUT_REPORT_LISTENING_TASK_H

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

    void runTask() override REQUIRES(!theStateMutex);

    // The task whose body runs on the calling thread, or null.
    static InputReportListeningTask* Current();

    // False when the wake descriptor could not be made: the task must not be started.
    bool CanBeWoken() const { return theWakeDescriptor.load() >= 0; }

    // -> Stopping (from Made or Running): asks the body to end and wakes its pass wherever it waits for
    // the device. The write wait is woken by the object (its write-performed event). Logs nothing: false
    // when the wake descriptor could not be written (errno tells why).
    bool RequestStop() REQUIRES(!theStateMutex);
    // Read without a lock by the pass, before each of its steps.
    bool StopRequested() const { return theState.load() >= State::Stopping; }
    // Sits beside the device in the pass's poll set; readable once a stop is requested.
    int WakeDescriptor() const { return theWakeDescriptor.load(); }
    // Closes the wake descriptor; only once the body has ended (WaitUntilEnded), so that closing
    // the device gives back every descriptor of it before it returns. Else the destructor does.
    void CloseWakeDescriptor();

    // Stopping -> GivenUp, for a close that stopped waiting: the body may still poll aDescriptor, so it is
    // given back (through its node) when the body ends. False when the body has ended meanwhile: the
    // caller gives it back then.
    bool GiveUp(HiddevNode* aNode, int aDescriptor) REQUIRES(!theStateMutex);

    // True once the body has returned (and given back a descriptor handed to it); false after
    // aMilliseconds, and for a task that was never started.
    bool WaitUntilEnded(long aMilliseconds) REQUIRES(!theStateMutex);

private:
    enum class State
    {
        Made,
        Running,
        Stopping,
        GivenUp,
        Ended
    };
    // Made -> Running, as the body begins (it stays Stopping when a stop came first).
    void Begin() REQUIRES(!theStateMutex);
    // -> Ended, as the body returns; a descriptor handed to a GivenUp task is given back.
    void Ended() REQUIRES(!theStateMutex);

    void* theArgList;
    std::atomic<int> theWakeDescriptor;  // eventfd: closed by CloseWakeDescriptor, or else by the destructor

    Mutex theStateMutex;
    Condition theStateChanged;
    std::atomic<State> theState{State::Made};  // changed under theStateMutex, read without it
    HiddevNode* theNodeToClose GUARDED_BY(theStateMutex) = nullptr;  // in GivenUp
    int theDescriptorToClose GUARDED_BY(theStateMutex) = -1;
};

#endif
