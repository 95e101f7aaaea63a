// What every device object open on one hiddev node shares.
//
// The kernel gives every open descriptor of a node every input record, keeps one copy of the node's
// output report for all of them, and holds the node's own lock through a whole HIDIOCSREPORT (up to
// 10 s when the device takes no report), during which open(2) of the node, every other ioctl and
// close(2) of any descriptor of it wait too, also those of another process. So three things belong to the node, not to one object:
// - the answer owed: from a write's report until the listening pass that reads it is done with it
//   (published, abandoned or refused), or until kOwedAnswerBoundMs after that report. A write waits
//   for an owed answer before it sends, so an answer that comes late is never taken as the answer to
//   the next write, whichever object makes it;
// - the sending: one write's HIDIOCSUSAGES and HIDIOCSREPORT go to the kernel together;
// - the closing of a descriptor: its close(2) waits until no write of this process is in the kernel,
//   and runs on a thread of its own, since it can also wait for a write of another process.
//
// Nodes are made on first use and never freed, so a pointer to one stays valid.
#ifndef NORVIA_HIDDEV_NODE_H
#define NORVIA_HIDDEV_NODE_H

#include <Poco/Mutex.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// How long after its report an answer can keep the next write waiting. An answer up to 1 s late
// is still finished with before the next write goes out; a later one can be taken for the answer
// to a later write.
const long kOwedAnswerBoundMs = 1500;

class HiddevNode
{
public:
    typedef unsigned Ticket;  // one per write that reserved the node; 0 is none

    // The node of that path.
    static HiddevNode& Of(const char* aPath);

    // Waits until no answer is owed on the node (or the owed one is past its bound), then reserves
    // the node for one write: its answer is owed from now on, without a bound until Sent. Returns 0,
    // and reserves nothing, once aCancelled is true (the writing object is closing).
    Ticket Reserve(const std::atomic<bool>& aCancelled);
    // The reserved write's report went out: its answer is owed for kOwedAnswerBoundMs from now.
    void Sent(Ticket aTicket);
    // Nothing more is owed for that write: its answer was finished with, or the write failed.
    void Finished(Ticket aTicket);
    // Wakes the writes waiting in Reserve, so that each looks at its cancel flag again.
    void WakeWriters();

    // Held around one write's HIDIOCSUSAGES and HIDIOCSREPORT, so that two writes never mix their
    // values in the node's one output report. Beginning waits while a close(2) of this process runs
    // on the node (which only waits for the kernel, as the write's own ioctls would); ending hands
    // the descriptors whose close waited to their closers.
    void BeginSending();
    void EndSending();

    // What WaitClosed waits for: set once close(2) of that descriptor has returned.
    typedef std::shared_ptr<bool> PendingClose;
    // Never waits: hands the descriptor to a closer thread of its own, which calls close(2) (that can
    // wait in the kernel up to 10 s, for a write of another process), or, while a write of this process
    // is in the kernel on the node, leaves it to that write's EndSending. Null when left so.
    PendingClose CloseDescriptor(int aDescriptor);
    // Waits until that close(2) has returned, at most until aDeadline; true when it has (or aClose is null).
    bool WaitClosed(const PendingClose& aClose, std::chrono::steady_clock::time_point aDeadline);

private:
    explicit HiddevNode(std::string aPath);

    typedef std::chrono::steady_clock Clock;

    const std::string thePath;
    // Serialises the sends of the node (held across the two ioctls of one write).
    Poco::Mutex theSendMutex;

    // Under theMutex: counts the close and starts its closer thread (or closes inline when no thread
    // can be made, then without the lock).
    PendingClose StartClose(std::unique_lock<std::mutex>& aLock, int aDescriptor);

    // Guards every member below; held only briefly, never across a kernel call that can wait.
    std::mutex theMutex;
    std::condition_variable theOwedChanged;
    std::condition_variable theClosesChanged;
    Ticket theLastTicket = 0;
    Ticket theOwedTicket = 0;          // 0: nothing owed
    Clock::time_point theOwedUntil;    // while theOwedTicket is sent; max() until then
    bool theSending = false;           // a write of this process is in the kernel on the node
    std::vector<int> theClosesWaiting;  // descriptors to close once that write returns
    int theClosesRunning = 0;           // close(2) calls of this process on the node not yet returned

    friend struct HiddevNodeRegistry;
};

#endif
