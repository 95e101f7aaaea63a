// The deadline that the suites put on every call that can wait: a call that hangs ends the process
// with a line naming it; a call that returns in time gives its result and leaves nothing behind.
#include "Deadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace
{
using namespace std::chrono_literals;

TEST(DeadlineDeathTest, ACallThatHangsAbortsNamingTheCallAndTheTest)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(Within("the hanging call", [] {
                     std::mutex lock;
                     std::condition_variable never;
                     std::unique_lock<std::mutex> held(lock);
                     never.wait(held, [] { return false; });
                 }, 200ms),
                 "DeadlineDeathTest.ACallThatHangsAbortsNamingTheCallAndTheTest: the hanging call did not return "
                 "within 200 ms");
}

TEST(DeadlineTest, ACallInTimeGivesItsResult)
{
    EXPECT_EQ(Within("a quick call", [] { return 42; }, 200ms), 42);
    // Well past the first deadline: its watchdog was disarmed when the call returned.
    EXPECT_EQ(Within("a call of 300 ms", [] {
                  std::this_thread::sleep_for(300ms);
                  return 7;
              }, 2s),
              7);
}

}  // namespace
