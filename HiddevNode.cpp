// What the objects open on one hiddev node share: the writes in turn, the answer owed and the closing
// of the node's descriptors.
#include "HiddevNode.h"

#include "Immortal.h"

#include <unistd.h>

#include <exception>
#include <thread>

struct HiddevNodeRegistry
{
    std::mutex mutex;
    std::vector<HiddevNode*> nodes;  // never freed: objects keep pointers to them to the end
};

HiddevNode::HiddevNode(std::string aPath) : thePath(std::move(aPath))
{
    theClosesWaiting.reserve(4);
}

HiddevNode& HiddevNode::Of(const char* aPath)
{
    HiddevNodeRegistry& registry = Immortal<HiddevNodeRegistry>();
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (HiddevNode* node : registry.nodes)
        if (node->thePath == aPath)
            return *node;
    registry.nodes.push_back(new HiddevNode(aPath));
    return *registry.nodes.back();
}

HiddevNode::Ticket HiddevNode::BeginSending(const std::atomic<int>& aDeviceHandle)
{
    std::unique_lock<std::mutex> lock(theMutex);
    for (;;)
    {
        if (aDeviceHandle.load() < 0)
            return 0;
        if (thePhase == Phase::Owed && Clock::now() >= theOwedUntil)
            thePhase = Phase::Idle;  // the answer never came, or came too late to be told apart
        if (thePhase == Phase::Idle && theClosesRunning == 0)
            break;
        // Sending ends when the kernel returns the report; an owed answer within its bound; a close(2)
        // that runs waits only for the kernel (a write of another process), as this write's ioctls would.
        if (thePhase == Phase::Owed)
            theChanged.wait_until(lock, theOwedUntil);
        else
            theChanged.wait(lock);
    }
    theTicket = ++theLastTicket;
    if (theTicket == 0)
        theTicket = ++theLastTicket;  // 0 means none
    thePhase = Phase::Sending;
    theAnswered = false;
    return theTicket;
}

void HiddevNode::Sent(Ticket aTicket)
{
    std::unique_lock<std::mutex> lock(theMutex);
    if (thePhase != Phase::Sending || theTicket != aTicket)
        return;
    theOwedUntil = Clock::now() + std::chrono::milliseconds(kOwedAnswerBoundMs);
    EndSending(lock, theAnswered ? Phase::Idle : Phase::Owed);
}

void HiddevNode::NotSent(Ticket aTicket)
{
    std::unique_lock<std::mutex> lock(theMutex);
    if (thePhase != Phase::Sending || theTicket != aTicket)
        return;
    EndSending(lock, Phase::Idle);
}

void HiddevNode::EndSending(std::unique_lock<std::mutex>& aLock, Phase aNext)
{
    thePhase = aNext;
    std::vector<int> waiting;
    waiting.swap(theClosesWaiting);
    for (int descriptor : waiting)
        StartClose(aLock, descriptor);
    theChanged.notify_all();
}

void HiddevNode::Answered(Ticket aTicket)
{
    if (aTicket == 0)
        return;
    std::lock_guard<std::mutex> lock(theMutex);
    if (theTicket != aTicket)
        return;
    if (thePhase == Phase::Sending)
    {
        theAnswered = true;
    }
    else if (thePhase == Phase::Owed)
    {
        thePhase = Phase::Idle;
        theChanged.notify_all();
    }
}

void HiddevNode::WakeWriters()
{
    std::lock_guard<std::mutex> lock(theMutex);
    theChanged.notify_all();
}

HiddevNode::PendingClose HiddevNode::CloseDescriptor(int aDescriptor)
{
    if (aDescriptor < 0)
        return nullptr;
    std::unique_lock<std::mutex> lock(theMutex);
    if (thePhase == Phase::Sending)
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
        theChanged.notify_all();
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
    return theChanged.wait_until(lock, aDeadline, [&aClose] { return *aClose; });
}
