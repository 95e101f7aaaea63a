// The transitions of one device object's session.
#include "ExchangeSession.h"

ExchangeSession::ExchangeSession(std::atomic<int>& aDeviceHandle) : theDeviceHandle(aDeviceHandle)
{
    theDeviceHandle = -1;
}

void ExchangeSession::Enter(Phase aPhase)
{
    thePhase = aPhase;
    PublishHandle();
}

void ExchangeSession::PublishHandle()
{
    const bool held = thePhase == Phase::Opening || thePhase == Phase::Open;
    theDeviceHandle = held ? theDescriptor : -1;
}

bool ExchangeSession::BeginOpening()
{
    if (thePhase != Phase::Closed)
        return false;
    Enter(Phase::Opening);
    return true;
}

void ExchangeSession::Adopt(int aDescriptor)
{
    if (thePhase != Phase::Opening)
        return;
    theDescriptor = aDescriptor;
    theDeviceGone = false;
    theLatestWrite = 0;
    theServedWrite = 0;
    PublishHandle();
}

bool ExchangeSession::Opened()
{
    if (thePhase != Phase::Opening || theDescriptor < 0)
        return false;
    Enter(Phase::Open);
    return true;
}

int ExchangeSession::BeginWrite(Write aWrite)
{
    if (thePhase != Phase::Open)
        return -1;
    theLatestWrite = aWrite;
    return theDescriptor;
}

int ExchangeSession::ReadableDescriptor() const
{
    return thePhase == Phase::Open && !theDeviceGone ? theDescriptor : -1;
}

ExchangeSession::Write ExchangeSession::ReadMade(bool aDeviceGone)
{
    theServedWrite = theLatestWrite;
    if (aDeviceGone)
        theDeviceGone = true;
    return theLatestWrite;
}

void ExchangeSession::WriteFoundDeviceGone(int aDescriptor)
{
    if (thePhase == Phase::Open && aDescriptor >= 0 && aDescriptor == theDescriptor)
        theDeviceGone = true;
}

ExchangeSession::Write ExchangeSession::WriteToServe() const
{
    if (thePhase != Phase::Open || theDeviceGone || theLatestWrite == theServedWrite)
        return 0;
    return theLatestWrite;
}

bool ExchangeSession::BeginClosing()
{
    if (thePhase != Phase::Opening && thePhase != Phase::Open)
        return false;
    Enter(Phase::Closing);
    return true;
}

int ExchangeSession::EndClosing()
{
    if (thePhase != Phase::Closing)
        return -1;
    const int descriptor = theDescriptor;
    theDescriptor = -1;
    Enter(Phase::Closed);
    return descriptor;
}
