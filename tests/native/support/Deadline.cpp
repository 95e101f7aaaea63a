/*
 * Starts a thread that sleeps on a condition variable until the destructor sets a flag or the
 * limit passes, in which case it prints the test and the call and aborts; both sides share one
 * heap-allocated state, deleted after the join.
 */
#include "Deadline.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

struct Watchdog::State
{
    std::mutex lock;
    std::condition_variable disarmed;
    bool returned = false;
    std::thread thread;
};

Watchdog::Watchdog(const char* aWhat, std::chrono::milliseconds aLimit) : theState(new State)
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string where = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "no test";
    State* state = theState;
    std::string what = aWhat;
    state->thread = std::thread([state, what, where, aLimit] {
        std::unique_lock<std::mutex> lock(state->lock);
        if (state->disarmed.wait_for(lock, aLimit, [state] { return state->returned; }))
            return;
        std::fprintf(stderr, "\n%s: %s did not return within %lld ms; aborting\n", where.c_str(), what.c_str(),
                     static_cast<long long>(aLimit.count()));
        std::fflush(stderr);
        std::abort();
    });
}

Watchdog::~Watchdog()
{
    {
        // The lock must be released before the join: the waiting thread has to reacquire it to see
        // the flag, so joining while holding it would deadlock.
        std::lock_guard<std::mutex> lock(theState->lock);
        theState->returned = true;
    }
    theState->disarmed.notify_one();
    theState->thread.join();
    delete theState;
}
