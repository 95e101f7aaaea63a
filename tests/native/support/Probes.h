// What the process holds, seen from outside the library: descriptors and busy pool threads.
#pragma once

#include <chrono>

// Entries of /proc/self/fd (the listing's own descriptor included, so compare counts only).
int OpenDescriptorCount();

// True once Poco's default thread pool has at most aCount busy threads. A pool thread hands
// itself back a moment after its task ends, hence the wait.
bool WaitForPoolUsedAtMost(int aCount, std::chrono::milliseconds aTimeout = std::chrono::seconds(1));

// True once the process holds aCount descriptors (see OpenDescriptorCount).
bool WaitForDescriptorCount(int aCount, std::chrono::milliseconds aTimeout = std::chrono::seconds(1));

// Milliseconds that aBody took.
template <typename Body>
long long MillisecondsOf(Body aBody)
{
    auto start = std::chrono::steady_clock::now();
    aBody();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

#include <gtest/gtest.h>

#include <string>

// Captures standard output from construction until Take(); ends the capture in any case, so that a
// failed assertion leaves no capture behind for the next test.
class CapturedStdout
{
public:
    CapturedStdout() { testing::internal::CaptureStdout(); }
    ~CapturedStdout()
    {
        if (!theTaken)
            testing::internal::GetCapturedStdout();
    }
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;

    std::string Take()
    {
        theTaken = true;
        return testing::internal::GetCapturedStdout();
    }

private:
    bool theTaken = false;
};

// The same for standard error.
class CapturedStderr
{
public:
    CapturedStderr() { testing::internal::CaptureStderr(); }
    ~CapturedStderr()
    {
        if (!theTaken)
            testing::internal::GetCapturedStderr();
    }
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;

    std::string Take()
    {
        theTaken = true;
        return testing::internal::GetCapturedStderr();
    }

private:
    bool theTaken = false;
};
