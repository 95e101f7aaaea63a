// The transitions of one device object's session.
#include "ExchangeSession.h"

// Keeps one session's phase, its descriptor and the numbers of its latest and served writes. An
// opening runs BeginOpening, Adopt, StartTask, Opened; a close runs BeginClosing, then EndClosing,
// which hands the descriptor back. Steps called out of turn change nothing, and PhaseView answers
// from the phase alone.
bool ExchangeSession::PhaseView::HoldsDescriptor() const
{
    switch (Current())
    {
    case Phase::OpeningAdopted:
    case Phase::OpeningStartingTask:
    case Phase::Open:
    case Phase::Gone:
        return true;
    // OpeningCancelled lands here even after Adopt stored a descriptor, so
    // HiddevNode::BeginSending gives its writer no ticket.
    default:
        return false;
    }
}

bool ExchangeSession::PhaseView::OpeningUnderWay() const
{
    const Phase phase = Current();
    return phase == Phase::OpeningInKernel || phase == Phase::OpeningAdopted || phase == Phase::OpeningCancelled;
}

bool ExchangeSession::PhaseView::IsOpen() const
{
    const Phase phase = Current();
    return phase == Phase::Open || phase == Phase::Gone;
}

bool ExchangeSession::BeginOpening()
{
    if (CurrentPhase() != Phase::Closed)
        return false;
    Enter(Phase::OpeningInKernel);
    return true;
}

bool ExchangeSession::Adopt(int aDescriptor)
{
    const Phase phase = CurrentPhase();
    // A cancelled opening may still adopt: the phase stays OpeningCancelled, and EndClosing can
    // then return the descriptor for closing.
    if ((phase != Phase::OpeningInKernel && phase != Phase::OpeningCancelled) || theDescriptor >= 0)
        return false;
    theDescriptor = aDescriptor;
    theLatestWrite = 0;
    theServedWrite = 0;
    if (phase == Phase::OpeningInKernel)
        Enter(Phase::OpeningAdopted);
    return true;
}

bool ExchangeSession::StartTask()
{
    if (CurrentPhase() != Phase::OpeningAdopted)
        return false;
    Enter(Phase::OpeningStartingTask);
    return true;
}

bool ExchangeSession::Opened()
{
    if (CurrentPhase() != Phase::OpeningStartingTask)
        return false;
    Enter(Phase::Open);
    return true;
}

int ExchangeSession::BeginWrite(Write aWrite)
{
    // Gone counts as open here, whereas ReadableDescriptor gives -1 for it.
    if (!thePhase.IsOpen())
        return -1;
    theLatestWrite = aWrite;
    return theDescriptor;
}

int ExchangeSession::ReadableDescriptor() const
{
    return CurrentPhase() == Phase::Open ? theDescriptor : -1;
}

ExchangeSession::Write ExchangeSession::ReadMade(bool aDeviceGone)
{
    // One read serves all writes so far: after writes 7 and 8, this stores 8 and WriteToServe
    // returns 0.
    theServedWrite = theLatestWrite;
    if (aDeviceGone && CurrentPhase() == Phase::Open)
        Enter(Phase::Gone);
    return theLatestWrite;
}

void ExchangeSession::WriteFoundDeviceGone(Write aWrite)
{
    // Only the latest write may report the loss: if 8 has begun, a late report from 7 is ignored.
    if (CurrentPhase() == Phase::Open && aWrite != 0 && aWrite == theLatestWrite)
        Enter(Phase::Gone);
}

ExchangeSession::Write ExchangeSession::WriteToServe() const
{
    if (CurrentPhase() != Phase::Open || theLatestWrite == theServedWrite)
        return 0;
    return theLatestWrite;
}

bool ExchangeSession::BeginClosing()
{
    switch (CurrentPhase())
    {
    case Phase::OpeningInKernel:
    case Phase::OpeningAdopted:
        Enter(Phase::OpeningCancelled);
        return true;
    case Phase::OpeningStartingTask:
    case Phase::Open:
    case Phase::Gone:
        Enter(Phase::Closing);
        return true;
    default:
        return false;
    }
}

int ExchangeSession::EndClosing()
{
    const Phase phase = CurrentPhase();
    if (phase != Phase::Closing && phase != Phase::OpeningCancelled)
        return -1;
    // Is -1 when the opening was cancelled before any descriptor was adopted.
    const int descriptor = theDescriptor;
    theDescriptor = -1;
    Enter(Phase::Closed);
    return descriptor;
}
