// What every device object open on one hiddev node shares.
//
// The kernel gives every open descriptor of a node every input record, keeps one copy of the node's
// output report for all of them, and holds the node's own lock through a whole HIDIOCSREPORT (up to
// 10 s when the device takes no report), during which open(2) of the node, every other ioctl and
// close(2) of any descriptor of it wait too, also those of another process. So the node, not one
// object, keeps the writes of this process in turn, as one small state machine:
//
//   Idle --BeginSending--> Sending(t) --Sent--> Owed(t, until) --Answered, or the bound passes--> Idle
//   Sending(t) --NotSent--> Idle                 (nothing went out: no answer is owed)
//   Sending(t) --Answered--> Sending(t), answered --Sent--> Idle
//
// - Sending: one write's HIDIOCSUSAGES and HIDIOCSREPORT are in the kernel, so two writes never mix
//   their values in the node's one output report. Its answer can be finished with before the report
//   returns (the device answered while the kernel was still busy with the report): the write is
//   still sending, and the next one waits for it all the same.
// - Owed: from a write's report until the listening pass that reads its answer is done with it
//   (published, abandoned or refused), or until kOwedAnswerBoundMs after the report. The next write
//   waits, so an answer that comes late is never taken as the answer to it, whichever object makes it.
// - The closes of the node's descriptors: a close(2) waits while a write of this process is in the
//   kernel (it is handed over when the write leaves Sending), and runs on a thread of its own, since
//   it can also wait for a write of another process; a write does not begin while one runs. When no
//   thread can be had, the close waits for the next one the node makes (never on the caller's thread).
//
// Nodes are made on first use and never freed, so a pointer to one stays valid.
#ifndef NORVIA_HIDDEV_NODE_H
#define NORVIA_HIDDEV_NODE_H

#include "ExchangeSession.h"
#include "Locks.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

// How long after its report an answer can keep the next write waiting. An answer up to 1 s late
// is still finished with before the next write goes out; a later one can be taken for the answer
// to a later write.
const long kOwedAnswerBoundMs = 1500;

class HiddevNode
{
public:
    typedef unsigned Ticket;  // one per write that began sending; 0 is none

    // The node of that path.
    static HiddevNode& Of(const char* aPath);

    // Idle (or Owed past its bound) -> Sending: waits while another write is sending, an answer is owed
    // within its bound or a close(2) of this process runs on the node, at most until aDeadline
    // (time_point::max(): no deadline). Returns the write's ticket; or 0, and begins nothing, once the
    // writing object's session no longer holds its descriptor (a close began; WakeWriters makes a waiting
    // write look again), or with *aDeadlinePassed true when the write would still have to wait then.
    Ticket BeginSending(const ExchangeSession::PhaseView& aWriter, std::chrono::steady_clock::time_point aDeadline,
                        bool* aDeadlinePassed) REQUIRES(!theMutex);
    // Sending -> Owed for kOwedAnswerBoundMs from now (Idle when the answer was finished with already).
    void Sent(Ticket aTicket) REQUIRES(!theMutex);
    // Sending -> Idle: the write failed before anything went out.
    void NotSent(Ticket aTicket) REQUIRES(!theMutex);
    // The listening pass is done with that write's answer: Owed -> Idle (in Sending it is marked).
    void Answered(Ticket aTicket) REQUIRES(!theMutex);
    // Wakes the writes waiting in BeginSending, so that each looks at its session's phase again.
    void WakeWriters() REQUIRES(!theMutex);

    // What WaitClosed waits for: set once close(2) of that descriptor has returned.
    typedef std::shared_ptr<bool> PendingClose;
    // Never waits: hands the descriptor to a closer thread of its own, which calls close(2), or, while
    // a write of this process is Sending, leaves it to that write's Sent or NotSent. Null when left so.
    PendingClose CloseDescriptor(int aDescriptor) REQUIRES(!theMutex);
    // Waits until that close(2) has returned, at most until aDeadline; true when it has (or aClose is null).
    bool WaitClosed(const PendingClose& aClose, std::chrono::steady_clock::time_point aDeadline) REQUIRES(!theMutex);

private:
    explicit HiddevNode(std::string aPath);

    typedef std::chrono::steady_clock Clock;
    enum class Phase
    {
        Idle,
        Sending,
        Owed
    };

    // Under theMutex: Sending ends (in Owed or Idle), and the closes that waited for it start.
    void EndSending(Phase aNext) REQUIRES(theMutex);
    // Under theMutex: counts the close and starts its closer thread. When no thread can be made, the
    // close waits for one (StartCloserThreads), never running on the caller's thread.
    PendingClose StartClose(int aDescriptor) REQUIRES(theMutex);
    // Under theMutex: a closer thread for every close that has none yet, as long as threads can be made.
    void StartCloserThreads() REQUIRES(theMutex);
    struct Close
    {
        int descriptor;
        PendingClose closed;
    };

    const std::string thePath;

    // Guards every member below; held only briefly, never across a kernel call that can wait.
    Mutex theMutex;
    Condition theChanged;  // any change of the phase or of the closes running
    Phase thePhase GUARDED_BY(theMutex) = Phase::Idle;
    Ticket theTicket GUARDED_BY(theMutex) = 0;  // the latest write to begin: the one Sending or Owed, if any
    bool theAnswered GUARDED_BY(theMutex) = false;        // in Sending: its answer was finished with already
    Clock::time_point theOwedUntil GUARDED_BY(theMutex);  // in Owed
    std::vector<int> theClosesWaiting GUARDED_BY(theMutex);  // descriptors to close once Sending ends
    int theClosesRunning GUARDED_BY(theMutex) = 0;  // close(2) calls of this process on the node not yet returned
    std::vector<Close> theClosesWithoutThread GUARDED_BY(theMutex);  // no thread could be made for them yet

    friend struct HiddevNodeRegistry;
};

#endif
