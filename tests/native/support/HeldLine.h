// Holds a library thread inside the log sink at one line until released, the way a sink that blocks
// would, so that a test can open the window that follows that line. The test's own thread is never held.
#pragma once

#include "LogCapture.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class HeldLine
{
public:
    // Holds the first thread (other than the constructing one) that logs aText, and every later one
    // while not released.
    HeldLine(LogCapture& aLog, const std::string& aText) : theLog(aLog), theState(std::make_shared<State>())
    {
        const std::thread::id tester = std::this_thread::get_id();
        // The hook keeps the state alive: a released thread may still be leaving it when this goes.
        std::shared_ptr<State> state = theState;
        theLog.SetHook([state, aText, tester](const LogLine& line) {
            if (line.text != aText || std::this_thread::get_id() == tester)
                return;
            std::unique_lock<std::mutex> lock(state->mutex);
            state->held = true;
            state->change.notify_all();
            state->change.wait(lock, [&] { return state->released; });
        });
    }
    ~HeldLine()
    {
        Release();
        theLog.SetHook({});
    }
    HeldLine(const HeldLine&) = delete;
    HeldLine& operator=(const HeldLine&) = delete;

    bool WaitUntilHeld(std::chrono::milliseconds aTimeout = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(theState->mutex);
        return theState->change.wait_for(lock, aTimeout, [this] { return theState->held; });
    }

    void Release()
    {
        std::lock_guard<std::mutex> lock(theState->mutex);
        theState->released = true;
        theState->change.notify_all();
    }

private:
    struct State
    {
        std::mutex mutex;
        std::condition_variable change;
        bool held = false;
        bool released = false;
    };
    LogCapture& theLog;
    std::shared_ptr<State> theState;
};
