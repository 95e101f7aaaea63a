// What the objects open on one hiddev node share: the writes in turn, the answer owed and the closing
// of the node's descriptors.
#include "HiddevNode.h"

#include "Immortal.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <thread>

struct HiddevNodeRegistry
{
    Mutex mutex;
    std::vector<HiddevNode*> nodes GUARDED_BY(mutex);  // never freed: objects keep pointers to them to the end
};

HiddevNode::HiddevNode(std::string aPath) : thePath(std::move(aPath))
{
    theClosesWaiting.reserve(4);
}

HiddevNode& HiddevNode::Of(const char* aPath)
{
    HiddevNodeRegistry& registry = Immortal<HiddevNodeRegistry>();
    MutexLock lock(registry.mutex);
    for (HiddevNode* node : registry.nodes)
        if (node->thePath == aPath)
            return *node;
    registry.nodes.push_back(new HiddevNode(aPath));
    return *registry.nodes.back();
}

HiddevNode::Ticket HiddevNode::BeginSending(const ExchangeSession::PhaseView& aWriter, Clock::time_point aDeadline,
                                            bool* aDeadlinePassed)
{
    *aDeadlinePassed = false;
    MutexLock lock(theMutex);
    StartCloserThreads();  // closes that found no thread of their own
    for (;;)
    {
        if (!aWriter.HoldsDescriptor())
            return 0;
        const Clock::time_point now = Clock::now();
        if (thePhase == Phase::Owed && now >= theOwedUntil)
            thePhase = Phase::Idle;  // the answer never came, or came too late to be told apart
        if (thePhase == Phase::Idle && theClosesRunning == 0)
            break;
        if (now >= aDeadline)
        {
            *aDeadlinePassed = true;
            return 0;
        }
        // Sending ends when the kernel returns the report; an owed answer within its bound; a close(2)
        // that runs waits only for the kernel (a write of another process), as this write's ioctls would.
        if (thePhase == Phase::Owed)
            theChanged.WaitUntil(theMutex, std::min(theOwedUntil, aDeadline));
        else if (aDeadline != Clock::time_point::max())
            theChanged.WaitUntil(theMutex, aDeadline);
        else
            theChanged.Wait(theMutex);
    }
    ++theTicket;
    if (theTicket == 0)
        ++theTicket;  // 0 means none
    thePhase = Phase::Sending;
    theAnswered = false;
    return theTicket;
}

void HiddevNode::Sent(Ticket aTicket)
{
    MutexLock lock(theMutex);
    if (thePhase != Phase::Sending || theTicket != aTicket)
        return;
    theOwedUntil = Clock::now() + std::chrono::milliseconds(kOwedAnswerBoundMs);
    EndSending(theAnswered ? Phase::Idle : Phase::Owed);
}

void HiddevNode::NotSent(Ticket aTicket)
{
    MutexLock lock(theMutex);
    if (thePhase != Phase::Sending || theTicket != aTicket)
        return;
    EndSending(Phase::Idle);
}

void HiddevNode::EndSending(Phase aNext)
{
    thePhase = aNext;
    std::vector<int> waiting;
    waiting.swap(theClosesWaiting);
    for (int descriptor : waiting)
        StartClose(descriptor);
    theChanged.NotifyAll();
}

void HiddevNode::Answered(Ticket aTicket)
{
    if (aTicket == 0)
        return;
    MutexLock lock(theMutex);
    if (theTicket != aTicket)
        return;
    if (thePhase == Phase::Sending)
    {
        theAnswered = true;
    }
    else if (thePhase == Phase::Owed)
    {
        thePhase = Phase::Idle;
        theChanged.NotifyAll();
    }
}

void HiddevNode::WakeWriters()
{
    MutexLock lock(theMutex);
    theChanged.NotifyAll();
}

HiddevNode::PendingClose HiddevNode::CloseDescriptor(int aDescriptor)
{
    if (aDescriptor < 0)
        return nullptr;
    MutexLock lock(theMutex);
    if (thePhase == Phase::Sending)
    {
        theClosesWaiting.push_back(aDescriptor);
        return nullptr;
    }
    return StartClose(aDescriptor);
}

HiddevNode::PendingClose HiddevNode::StartClose(int aDescriptor)
{
    PendingClose closed = std::make_shared<bool>(false);
    theClosesWithoutThread.push_back(Close{aDescriptor, closed});
    StartCloserThreads();
    return closed;
}

void HiddevNode::StartCloserThreads()
{
    while (!theClosesWithoutThread.empty())
    {
        const Close next = theClosesWithoutThread.back();
        auto closeNow = [this, next]() REQUIRES(!theMutex) {
            close(next.descriptor);
            MutexLock lock(theMutex);
            *next.closed = true;
            --theClosesRunning;
            StartCloserThreads();  // closes that found no thread of their own
            theChanged.NotifyAll();
        };
        try
        {
            std::thread(closeNow).detach();  // the node is never freed: the thread may outlive everything else
        }
        catch (const std::exception&)
        {
            // No thread to be had: the close waits for the next closer thread, close or write of the
            // node, rather than run here, where it could wait in the kernel for another process's write.
            return;
        }
        ++theClosesRunning;  // before the thread can take the lock to count it done
        theClosesWithoutThread.pop_back();
    }
}

bool HiddevNode::WaitClosed(const PendingClose& aClose, Clock::time_point aDeadline)
{
    if (aClose == nullptr)
        return true;
    MutexLock lock(theMutex);
    while (!*aClose)
        if (!theChanged.WaitUntil(theMutex, aDeadline))
            return *aClose;
    return true;
}
