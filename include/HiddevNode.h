// What every device object open on one hiddev node shares.
//
// The kernel gives every open descriptor of a node every input record, keeps one copy of the node's
// output report for all of them, and holds the node's own lock through a whole HIDIOCSREPORT (up to
// 10 s when the device takes no report), during which close(2) of any descriptor of the node waits
// too. So three things belong to the node, not to one object:
// - the answer owed: from a write's report until the listening pass that reads it is done with it
//   (published, abandoned or refused), or until kOwedAnswerBoundMs after that report. A write waits
//   for an owed answer before it sends, so an answer that comes late is never taken as the answer to
//   the next write, whichever object makes it;
// - the sending: one write's HIDIOCSUSAGES and HIDIOCSREPORT go to the kernel together;
// - the closing of a descriptor, which waits until no write of this process is in the kernel.
//
// Nodes are made on first use and never freed, so a pointer to one stays valid.
#ifndef NORVIA_HIDDEV_NODE_H
#define NORVIA_HIDDEV_NODE_H

#include <Poco/Mutex.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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
    // values in the node's one output report. Ending closes the descriptors whose close waited.
    void BeginSending();
    void EndSending();

    // Closes the descriptor now, or once the write that is in the kernel on this node returns.
    void CloseDescriptor(int aDescriptor);

private:
    explicit HiddevNode(std::string aPath);

    typedef std::chrono::steady_clock Clock;

    const std::string thePath;
    // Serialises the sends of the node (held across the two ioctls of one write).
    Poco::Mutex theSendMutex;

    // Guards every member below; held only briefly, and around close(2) when no write is in the
    // kernel, so that no write enters the kernel while a descriptor of the node closes.
    std::mutex theMutex;
    std::condition_variable theOwedChanged;
    Ticket theLastTicket = 0;
    Ticket theOwedTicket = 0;          // 0: nothing owed
    Clock::time_point theOwedUntil;    // while theOwedTicket is sent; max() until then
    bool theSending = false;           // a write of this process is in the kernel on the node
    std::vector<int> theClosesWaiting;  // descriptors to close once that write returns

    friend struct HiddevNodeRegistry;
};

#endif
