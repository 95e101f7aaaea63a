// The session of one device object: what its writes, its listening pass and its opening and closing
// agree on, kept under the object's exchange lock and changed only by the transitions below.
//
//   Closed --BeginOpening--> Opening --Opened--> Open --BeginClosing--> Closing --EndClosing--> Closed
//   Opening --BeginClosing--> Closing   (a close while the opening waits in the kernel: the opening
//                                        ends the session when it comes back)
//
// Writes are taken only while Open; each one becomes the latest write (its node ticket is its number).
// A listening pass reads only the descriptor of an Open session that has not found the device gone,
// and publishes a row only for the latest write. The descriptor is the session's from Adopt (in
// Opening) until EndClosing hands it back.
//
// The object's device handle (read without a lock by IsDeviceOpen and by a write waiting on the node)
// is written here alone: the session's descriptor while Opening (once adopted) and Open, -1 from the
// moment closing begins.
#ifndef NORVIA_EXCHANGE_SESSION_H
#define NORVIA_EXCHANGE_SESSION_H

#include <atomic>

class ExchangeSession
{
public:
    enum class Phase
    {
        Closed,
        Opening,
        Open,
        Closing
    };
    typedef unsigned Write;  // a write's number: its node ticket; 0 is none

    explicit ExchangeSession(std::atomic<int>& aDeviceHandle);

    Phase CurrentPhase() const { return thePhase; }

    // Closed -> Opening. False in any other phase (nothing changes).
    bool BeginOpening();
    // In Opening: the session's descriptor, and a fresh start (no write, the device not gone).
    void Adopt(int aDescriptor);
    // Opening -> Open: writes are taken from now on. False in any other phase.
    bool Opened();

    // In Open: aWrite becomes the latest write. Returns the descriptor to send on; -1 when not Open.
    int BeginWrite(Write aWrite);
    // The descriptor a pass may wait on: the session's while Open and the device is there, else -1.
    int ReadableDescriptor() const;
    // May a pass read aDescriptor now? Only the ReadableDescriptor of this moment.
    bool MayRead(int aDescriptor) const { return aDescriptor >= 0 && aDescriptor == ReadableDescriptor(); }
    // A pass read the descriptor (aDeviceGone: the read said the device is gone). The latest write is
    // served from now on; returns it.
    Write ReadMade(bool aDeviceGone);
    // Does a pass that starts now have a write to serve? The latest one, unless served already or the
    // device is gone; 0 when none.
    Write WriteToServe() const;
    // May a row answering aWrite be published? Only while Open, for the latest write.
    bool MayPublish(Write aWrite) const { return thePhase == Phase::Open && aWrite != 0 && aWrite == theLatestWrite; }
    bool DeviceGone() const { return theDeviceGone; }
    // A write on aDescriptor found the device gone (the kernel refused it with ENODEV): as a read that
    // found it gone. Nothing changes unless the session is Open on that descriptor.
    void WriteFoundDeviceGone(int aDescriptor);

    // Opening or Open -> Closing: no new write, read or publication from now on. False when Closed or
    // Closing already.
    bool BeginClosing();
    // Closing -> Closed. Returns the descriptor, which the session no longer has (-1 when it had none).
    int EndClosing();

private:
    void Enter(Phase aPhase);
    void PublishHandle();

    std::atomic<int>& theDeviceHandle;
    Phase thePhase = Phase::Closed;
    int theDescriptor = -1;
    bool theDeviceGone = false;
    Write theLatestWrite = 0;
    Write theServedWrite = 0;  // the latest write whose answer a pass has begun to read
};

#endif
