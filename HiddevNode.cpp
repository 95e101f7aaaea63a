// What the objects open on one hiddev node share: the answer owed, the sending and the closing of
// the node's descriptors.
#include "HiddevNode.h"

#include <unistd.h>

#include <exception>
#include <thread>

struct HiddevNodeRegistry
{
    std::mutex mutex;
    std::vector<HiddevNode*> nodes;  // never freed: objects keep pointers to them to the end
};

namespace
{
// Never destroyed, like the nodes in it: objects outlive every static of the library.
HiddevNodeRegistry& NodeRegistry()
{
    static HiddevNodeRegistry* theRegistry = new HiddevNodeRegistry;
    return *theRegistry;
}
}  // namespace

HiddevNode::HiddevNode(std::string aPath) : thePath(std::move(aPath))
{
    theClosesWaiting.reserve(4);
}

HiddevNode& HiddevNode::Of(const char* aPath)
{
    HiddevNodeRegistry& registry = NodeRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (HiddevNode* node : registry.nodes)
        if (node->thePath == aPath)
            return *node;
    registry.nodes.push_back(new HiddevNode(aPath));
    return *registry.nodes.back();
}

HiddevNode::Ticket HiddevNode::Reserve(const std::atomic<bool>& aCancelled)
{
    std::unique_lock<std::mutex> lock(theMutex);
    for (;;)
    {
        if (aCancelled.load())
            return 0;
        if (theOwedTicket == 0)
            break;
        if (theOwedUntil == Clock::time_point::max())
        {
            theOwedChanged.wait(lock);  // another write is sending: its bound starts when it is sent
            continue;
        }
        if (Clock::now() >= theOwedUntil)
            break;  // the answer never came, or came too late to be told apart
        theOwedChanged.wait_until(lock, theOwedUntil);
    }
    theOwedTicket = ++theLastTicket;
    if (theOwedTicket == 0)
        theOwedTicket = ++theLastTicket;  // 0 means none
    theOwedUntil = Clock::time_point::max();
    return theOwedTicket;
}

void HiddevNode::Sent(Ticket aTicket)
{
    std::lock_guard<std::mutex> lock(theMutex);
    if (theOwedTicket == aTicket)
        theOwedUntil = Clock::now() + std::chrono::milliseconds(kOwedAnswerBoundMs);
    theOwedChanged.notify_all();
}

void HiddevNode::Finished(Ticket aTicket)
{
    if (aTicket == 0)
        return;
    std::lock_guard<std::mutex> lock(theMutex);
    if (theOwedTicket != aTicket)
        return;
    theOwedTicket = 0;
    theOwedChanged.notify_all();
}

void HiddevNode::WakeWriters()
{
    std::lock_guard<std::mutex> lock(theMutex);
    theOwedChanged.notify_all();
}

void HiddevNode::BeginSending()
{
    theSendMutex.lock();
    std::unique_lock<std::mutex> lock(theMutex);
    // A close(2) that runs now waits only for the kernel (a write of another process): this write's
    // ioctls would wait there for the same. Bounded by the kernel's wait.
    theClosesChanged.wait(lock, [this] { return theClosesRunning == 0; });
    theSending = true;
}

void HiddevNode::EndSending()
{
    {
        std::unique_lock<std::mutex> lock(theMutex);
        theSending = false;
        // Still holding the send mutex: no other write of this process enters the kernel meanwhile.
        std::vector<int> waiting;
        waiting.swap(theClosesWaiting);
        for (int descriptor : waiting)
            StartClose(lock, descriptor);
    }
    theSendMutex.unlock();
}

HiddevNode::PendingClose HiddevNode::CloseDescriptor(int aDescriptor)
{
    if (aDescriptor < 0)
        return nullptr;
    std::unique_lock<std::mutex> lock(theMutex);
    if (theSending)
    {
        theClosesWaiting.push_back(aDescriptor);
        return nullptr;
    }
    return StartClose(lock, aDescriptor);
}

HiddevNode::PendingClose HiddevNode::StartClose(std::unique_lock<std::mutex>& aLock, int aDescriptor)
{
    PendingClose closed = std::make_shared<bool>(false);
    ++theClosesRunning;
    auto closeNow = [this, aDescriptor, closed]() {
        close(aDescriptor);
        std::lock_guard<std::mutex> lock(theMutex);
        *closed = true;
        --theClosesRunning;
        theClosesChanged.notify_all();
    };
    try
    {
        std::thread(closeNow).detach();  // the node is never freed: the thread may outlive everything else
    }
    catch (const std::exception&)
    {
        aLock.unlock();  // no thread to be had: close here, without the lock
        closeNow();
        aLock.lock();
    }
    return closed;
}

bool HiddevNode::WaitClosed(const PendingClose& aClose, Clock::time_point aDeadline)
{
    if (aClose == nullptr)
        return true;
    std::unique_lock<std::mutex> lock(theMutex);
    return theClosesChanged.wait_until(lock, aDeadline, [&aClose] { return *aClose; });
}
