// Calls into the library under a deadline, so that a call that hangs (a close that no longer wakes
// the listening task, a read that never times out) fails its test in seconds and says what hung,
// instead of waiting for the suite's time limit.
#pragma once

#include "UsbUps.h"

#include <chrono>

// Long enough for any call that works: a close waits at most 2 s for the listening task, a read 400 ms.
const std::chrono::milliseconds kCallDeadline = std::chrono::seconds(5);

// While it lives, a watchdog thread waits; if the watchdog is not destroyed within aLimit, it prints
// "<aWhat> did not return within N ms" with the running test's name and aborts the process (a hung
// call cannot be abandoned safely: it holds the test's objects).
class Watchdog
{
public:
    Watchdog(const char* aWhat, std::chrono::milliseconds aLimit);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    struct State;
    State* theState;
};

// Runs aCall on the calling thread under a watchdog and returns its result.
template <typename Call>
auto Within(const char* aWhat, Call aCall, std::chrono::milliseconds aLimit = kCallDeadline) -> decltype(aCall())
{
    Watchdog watchdog(aWhat, aLimit);
    return aCall();
}

// The library's calls that wait, each under the deadline.
inline void Close(UsbUps& aUps)
{
    Within("UsbUps::CloseDevice()", [&] { aUps.CloseDevice(); });
}
inline BOOL CopyRow(UsbUps& aUps, BYTE* aBuffer, BYTE aSize)
{
    return Within("UsbUps::copyPolybeamRow()", [&] { return aUps.copyPolybeamRow(aBuffer, aSize); });
}
inline BOOL WriteMessage(UsbUps& aUps, BYTE* aMessage, BYTE aSize)
{
    return Within("UsbUps::writeMultiByteMessage()", [&] { return aUps.writeMultiByteMessage(aMessage, aSize); });
}
inline BOOL WriteCommand(UsbUps& aUps, BYTE aCommand)
{
    return Within("UsbUps::writeSingleByteCommand()", [&] { return aUps.writeSingleByteCommand(aCommand); });
}
inline BOOL Open(UsbUps& aUps)
{
    return Within("UsbUps::OpenDevice()", [&] { return aUps.OpenDevice(); });
}
