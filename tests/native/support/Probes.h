// What the process holds, seen from outside the library: descriptors and busy pool threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>

// True once aDone() is, looked at every 2 ms until aTimeout; for what ends without a signal to wait on
// (a thread that hands itself back or exits a moment after its work, a descriptor given back).
template <typename Done>
bool PollUntil(std::chrono::milliseconds aTimeout, Done aDone)
{
    auto deadline = std::chrono::steady_clock::now() + aTimeout;
    while (!aDone())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return aDone();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// What the process's descriptors are, one "N -> target" a line, for failure messages.
std::string DescribeDescriptors();

// Descriptors of the process that are not sockets (the listing's own included, so compare counts
// only). The library opens only device nodes and eventfds; the sockets are umockdev's: one per
// emulated descriptor, whose far end lives in this process too and is closed in umockdev's own time.
int OpenDescriptorCount();

// True once Poco's default thread pool has at most aCount busy threads. A pool thread hands
// itself back a moment after its task ends, hence the wait.
bool WaitForPoolUsedAtMost(int aCount, std::chrono::milliseconds aTimeout = std::chrono::seconds(1));

// True once OpenDescriptorCount() is at most aCount.
bool WaitForDescriptorsAtMost(int aCount, std::chrono::milliseconds aTimeout = std::chrono::seconds(5));

// The calling thread's kernel thread ID (for ThreadSleepsInATimedWait from another thread).
pid_t CurrentThreadId();

// True once kernel thread aThread of this process sleeps in a timed futex wait (FUTEX_WAIT_BITSET with a
// timeout, as std::condition_variable::wait_until makes), read from /proc/self/task/TID/syscall; a mutex
// that waits, or a wait without a timeout, is not one. False on timeout.
bool WaitForTimedSleep(pid_t aThread, std::chrono::milliseconds aTimeout);

// Milliseconds that aBody took.
template <typename Body>
long long MillisecondsOf(Body aBody)
{
    auto start = std::chrono::steady_clock::now();
    aBody();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}
