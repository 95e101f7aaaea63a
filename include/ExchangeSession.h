// The session of one device object: what its writes, its listening pass and its opening and closing
// agree on, kept under the object's exchange lock and changed only by the transitions below.
//
//   Closed --BeginOpening--> OpeningInKernel --Adopt--> OpeningAdopted --StartTask--> OpeningStartingTask
//   OpeningStartingTask --Opened--> Open --FoundGone--> Gone
//   Open, Gone, OpeningStartingTask --BeginClosing--> Closing --EndClosing--> Closed
//   OpeningInKernel, OpeningAdopted --BeginClosing--> OpeningCancelled --EndClosing--> Closed
//
// - OpeningInKernel: the opening waits without a lock for what can be slow (a task an earlier close gave
//   up on, the node's open(2) and query in the kernel); the session has no descriptor yet.
// - OpeningAdopted: back from the kernel, the session holds the descriptor; the opening checks the
//   device and makes its task, still without a lock. Writes are not taken yet.
// - OpeningStartingTask: back under the lifecycle lock, the opening starts its task on the pool.
// - OpeningCancelled: a close came while the opening was out (in the kernel, or adopted): the opening
//   ends the session itself when it comes back (a descriptor it adopts then is the session's all the
//   same, and EndClosing hands it back).
// - Gone: open, but a read or a write found the device unplugged: writes are still taken (they fail in
//   the kernel), reads are not, until the host closes.
//
// Writes are taken only while Open or Gone; each one becomes the latest write (its node ticket is its
// number). A listening pass reads only the descriptor of an Open session, and publishes a row only for
// the latest write. The descriptor is the session's alone, from Adopt until EndClosing hands it back.
//
// The phase is the one fact of the session read without the exchange lock (by the object's device-open
// check and by a write waiting for its turn on the node): it lives in a PhaseView, which the session
// alone writes, under the lock.
#ifndef NORVIA_EXCHANGE_SESSION_H
#define NORVIA_EXCHANGE_SESSION_H

#include <atomic>

class ExchangeSession
{
public:
    enum class Phase
    {
        Closed,
        OpeningInKernel,
        OpeningAdopted,
        OpeningStartingTask,
        OpeningCancelled,
        Open,
        Gone,
        Closing
    };
    typedef unsigned Write;  // a write's number: its node ticket; 0 is none

    // The session's phase as other threads may read it without the exchange lock.
    class PhaseView
    {
    public:
        Phase Current() const { return thePhase.load(); }
        // From the moment an opening has adopted the descriptor until a close (or the opening's undoing)
        // begins: the object's device-open check, and what keeps a write waiting for its turn.
        bool HoldsDescriptor() const;
        // An opening is out (in the kernel or adopted, or cancelled and not yet back): a second opening
        // waits for its outcome, and a close only cancels it.
        bool OpeningUnderWay() const;
        // Open or Gone: the opening is done and no close has begun.
        bool IsOpen() const;

    private:
        friend class ExchangeSession;
        std::atomic<Phase> thePhase{Phase::Closed};
    };

    explicit ExchangeSession(PhaseView& aPhase) : thePhase(aPhase) {}

    Phase CurrentPhase() const { return thePhase.Current(); }

    // Closed -> OpeningInKernel. False in any other phase (nothing changes).
    bool BeginOpening();
    // OpeningInKernel -> OpeningAdopted, with a fresh start (no write). In OpeningCancelled the
    // descriptor becomes the session's too (for EndClosing) and the phase stays. True when the session
    // has taken the descriptor (false in any other phase, or with one adopted already).
    bool Adopt(int aDescriptor);
    // OpeningAdopted -> OpeningStartingTask. False in any other phase.
    bool StartTask();
    // OpeningStartingTask -> Open: writes are taken from now on. False in any other phase.
    bool Opened();

    // In Open or Gone: aWrite becomes the latest write. Returns the descriptor to send on; -1 otherwise.
    int BeginWrite(Write aWrite);
    // The descriptor a pass may wait on: the session's while Open, else -1.
    int ReadableDescriptor() const;
    // May a pass read aDescriptor now? Only the ReadableDescriptor of this moment.
    bool MayRead(int aDescriptor) const { return aDescriptor >= 0 && aDescriptor == ReadableDescriptor(); }
    // A pass read the descriptor (aDeviceGone: the read said the device is gone: Open -> Gone). The latest
    // write is served from now on; returns it.
    Write ReadMade(bool aDeviceGone);
    // Does a pass that starts now have a write to serve? The latest one while Open, unless served already;
    // 0 when none.
    Write WriteToServe() const;
    // May a row answering aWrite be published? Only while Open, for the latest write.
    bool MayPublish(Write aWrite) const
    {
        return CurrentPhase() == Phase::Open && aWrite != 0 && aWrite == theLatestWrite;
    }
    // Open -> Gone when aWrite, still the latest write, was refused by the kernel with ENODEV (as a read
    // that found the device gone). Nothing changes for a write of an earlier session.
    void WriteFoundDeviceGone(Write aWrite);

    // OpeningInKernel, OpeningAdopted -> OpeningCancelled; OpeningStartingTask, Open, Gone -> Closing: no
    // new write, read or publication from now on. False when Closed, Closing or cancelled already.
    bool BeginClosing();
    // Closing, OpeningCancelled -> Closed. Returns the descriptor, which the session no longer has (-1
    // when it had none).
    int EndClosing();

private:
    void Enter(Phase aPhase) { thePhase.thePhase = aPhase; }

    PhaseView& thePhase;
    int theDescriptor = -1;
    Write theLatestWrite = 0;
    Write theServedWrite = 0;  // the latest write whose answer a pass has begun to read
};

#endif
