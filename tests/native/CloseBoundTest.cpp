// A close and the exit keep their bound (prompt while no task runs yet, else 2 s for the task, 2.5 s in
// all here) whatever another thread is doing: an opening held in the log sink at each of its lines or in
// the kernel, a listening task held in the sink or on a standard output that nobody drains, a task given
// up on, no thread to be had for a close(2). The held thread is released only after the close or the exit
// has returned, so a call that waited for it fails; then the opening's outcome is checked (FALSE and
// nothing left, or open), and every line of the opening was written once, in its order.
#include "DeviceFixture.h"
#include "HeldLine.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <dlfcn.h>
#include <fstream>
#include <future>
#include <thread>

// Threads can be refused to this process while a test says so (pthread_create answers EAGAIN), as
// when the process has used up its threads. Not under the sanitizers, whose runtimes intercept
// pthread_create themselves.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define NORVIA_CAN_REFUSE_THREADS 1
namespace
{
std::atomic<bool> theThreadsRefused{false};
}
extern "C" int pthread_create(pthread_t* aThread, const pthread_attr_t* anAttributes, void* (*aStart)(void*),
                              void* anArgument)
{
    typedef int (*Create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create theRealCreate = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (theThreadsRefused.load())
        return EAGAIN;
    return theRealCreate(aThread, anAttributes, aStart, anArgument);
}
#endif

namespace native
{
namespace
{
const long long kBoundMs = 2500;

// Standard output as a pipe that nobody drains: full from the start, so that the next line written to
// it blocks inside write(2) (and every other writer behind it, on the stream's lock), until Drain().
class UndrainedStandardOutput
{
public:
    UndrainedStandardOutput()
    {
        std::fflush(stdout);
        int ends[2];
        if (pipe(ends) != 0)
            throw std::runtime_error("pipe");
        theReadEnd = ends[0];
        fcntl(ends[1], F_SETPIPE_SZ, 4096);
        const int flags = fcntl(ends[1], F_GETFL);
        fcntl(ends[1], F_SETFL, flags | O_NONBLOCK);
        const char fill[512] = {};
        while (write(ends[1], fill, sizeof fill) > 0)
        {
        }
        fcntl(ends[1], F_SETFL, flags);
        theSaved = dup(STDOUT_FILENO);
        dup2(ends[1], STDOUT_FILENO);
        close(ends[1]);
    }
    ~UndrainedStandardOutput() { Drain(); }

    // Reads the pipe empty for as long as anything writes to it, and gives standard output back.
    void Drain()
    {
        if (theSaved < 0)
            return;
        const int readEnd = theReadEnd;
        std::thread drainer([readEnd] {
            char chunk[4096];
            while (read(readEnd, chunk, sizeof chunk) > 0)
            {
            }
            close(readEnd);
        });
        dup2(theSaved, STDOUT_FILENO);  // the blocked writer keeps its hold of the pipe until it is done
        close(theSaved);
        theSaved = -1;
        drainer.detach();  // ends when the last writer has let go of the pipe
    }

private:
    int theReadEnd = -1;
    int theSaved = -1;
};

// True once kernel thread aThread of this process sleeps in write(2) to aDescriptor (read from
// /proc/self/task/TID/syscall, which names the call only while the thread sleeps in it); false on timeout.
bool WaitForBlockedWrite(pid_t aThread, int aDescriptor, std::chrono::milliseconds aTimeout)
{
    const std::string path = "/proc/self/task/" + std::to_string(aThread) + "/syscall";
    return PollUntil(aTimeout, [&] {
        std::ifstream file(path);
        long number = -1;
        std::string descriptor;
        return file >> number >> descriptor && (number == SYS_write || number == SYS_writev) &&
               std::stol(descriptor, nullptr, 16) == aDescriptor;
    });
}

// Another process's write of an output report on aForeign (a descriptor of its own on the node), which the
// emulator holds inside HIDIOCSREPORT for aHold; the future has the ioctl's answer.
std::future<int> StartForeignWrite(ups::UpsEmulator& anEmulator, int aForeign, std::chrono::milliseconds aHold)
{
    anEmulator.holdReports(kNode, aHold);
    return std::async(std::launch::async, [aForeign] { return SendOutputReportOn(aForeign); });
}

enum class Closer
{
    CloseDevice,
    Exit
};

// Where the other thread is held while the close or the exit runs.
enum class Hold
{
    SinkLine,            // the opening, in the log sink at one of its lines
    TaskInSink,          // the listening task, in the sink at its first pass's line
    OpeningInStdout,     // the opening, at its first line on an undrained standard output
    TaskInStdout,        // the task of an open object, at its last line on an undrained standard output
    OpeningInKernel,     // the opening, in open(2) behind another object's write held in HIDIOCSREPORT
    AfterTaskGivenUp,    // the opening, waiting for a task an earlier close gave up on (held in the sink at a line)
    NoThreadForClose,    // no thread can be made while the close gives back a descriptor
    CloseInProgress,     // another thread's close, waiting for a task held in the sink
};

enum class Outcome
{
    Refused,  // the opening answers FALSE, and nothing of it is left
    Open,     // the opening answers TRUE (it came after the close)
    None      // no opening races the close
};

// What the close may wait for: nothing (no task runs yet: the close only marks the opening's session
// closing and returns), or a task up to its 2 s (the opening's, once it has started it under the lock, or
// for the exit another open object's).
enum class CloseWaits
{
    Nothing,
    ForTheTask
};

struct BoundCase
{
    const char* name;
    Hold hold;
    std::string line;  // the held line (SinkLine; the task's for TaskInSink, AfterTaskGivenUp, CloseInProgress)
    Outcome outcome;
    CloseWaits closeWaits;
};

// The bound of the close in aCase.
long long BoundOf(const BoundCase& aCase)
{
    return aCase.closeWaits == CloseWaits::Nothing ? std::min(kPromptlyMs, kBoundMs) : kBoundMs;
}

std::string Named(const BoundCase& aCase, Closer aCloser)
{
    return std::string(aCase.name) + (aCloser == Closer::CloseDevice ? "_Close" : "_Exit");
}

const std::vector<BoundCase> kCases = {
    {"OpeningQueryingTheDevice", Hold::SinkLine, logline::kDeviceInfoHeader, Outcome::Refused, CloseWaits::Nothing},
    {"OpeningAskingForCapabilities", Hold::SinkLine, logline::kCapabilitiesQueried, Outcome::Refused, CloseWaits::Nothing},
    {"OpeningMakingItsTask", Hold::SinkLine, logline::kTaskInitializing, Outcome::Refused, CloseWaits::Nothing},
    {"OpeningBackUnderTheLock", Hold::SinkLine, logline::kTaskStarted, Outcome::Refused, CloseWaits::ForTheTask},
    {"OpeningSettlingTheReportIds", Hold::SinkLine, logline::ReportIds(0x90, 0x89), Outcome::Refused, CloseWaits::ForTheTask},
    {"OpeningInTheKernel", Hold::OpeningInKernel, "", Outcome::Refused, CloseWaits::ForTheTask},
    {"TaskStartingInTheSink", Hold::TaskInSink, logline::kPassWaits, Outcome::None, CloseWaits::ForTheTask},
    {"OpeningOnAnUndrainedStandardOutput", Hold::OpeningInStdout, "", Outcome::Open, CloseWaits::Nothing},
    {"TaskEndingOnAnUndrainedStandardOutput", Hold::TaskInStdout, "", Outcome::None, CloseWaits::ForTheTask},
    {"OpeningWaitingForATaskGivenUpOn", Hold::AfterTaskGivenUp, logline::kPassWaits, Outcome::Refused, CloseWaits::Nothing},
    {"NoThreadForTheClose", Hold::NoThreadForClose, "", Outcome::None, CloseWaits::ForTheTask},
    {"AnotherCloseWaitingForATaskInTheSink", Hold::CloseInProgress, logline::kPassWaits, Outcome::None, CloseWaits::ForTheTask},
};

class CloseBoundTest : public DeviceTest, public ::testing::WithParamInterface<std::tuple<BoundCase, Closer>>
{
protected:
    const BoundCase& Case() const { return std::get<0>(GetParam()); }

    // Closes as the case says and measures it.
    long long TimedClose()
    {
        if (std::get<1>(GetParam()) == Closer::CloseDevice)
            return MillisecondsOf([&] { Within("CloseDevice", [&] { ups->CloseDevice(); }); });
        return MillisecondsOf([&] { Within("the exit's close", [] { UsbUps::CloseEveryOpenDevice(); }); });
    }

    // An opening on a thread of its own; aThread, if given, learns that thread's kernel ID first.
    std::future<BOOL> StartOpening(UsbUps& anUps, std::promise<pid_t>* aThread = nullptr)
    {
        return std::async(std::launch::async, [&anUps, aThread] {
            if (aThread != nullptr)
                aThread->set_value(CurrentThreadId());
            return Within("an opening", [&] { return anUps.OpenDevice(); }, std::chrono::seconds(15));
        });
    }

    // Opens the object with its listening task held in the sink at aLine, its first pass's line.
    void OpenWithTheTaskHeldAt(const std::string& aLine)
    {
        theHeldTask = std::make_unique<HeldLine>(log, aLine);
        ASSERT_EQ(StartOpening(*ups).get(), TRUE) << Dump(log.Lines());
        ASSERT_TRUE(theHeldTask->WaitUntilHeld()) << "the task is held at \"" << aLine << "\"\n" << Dump(log.Lines());
    }

    // Lets the held task go on: it ends, and closes the descriptor the close left to it.
    void ReleaseTheHeldTask()
    {
        theHeldTask->Release();
        EXPECT_TRUE(emulator.waitForOpenCount(kNode, 0, kPatience)) << "the task closes the descriptor as it ends";
    }

    // The opening's log lines, each once and in this order (those it reached).
    void ExpectOpeningLinesInOrder()
    {
        const std::vector<std::string> order = {logline::kDeviceInfoHeader, logline::kCapabilitiesQueried,
                                                logline::kTaskInitializing, logline::kTaskStarted,
                                                logline::kReportIdsDefaulted, logline::ReportIds(0x90, 0x89)};
        const std::vector<std::string> texts = log.Texts();
        auto last = texts.begin();
        for (const std::string& text : order)
        {
            const int count = static_cast<int>(std::count(texts.begin(), texts.end(), text));
            EXPECT_LE(count, 1) << text << " written " << count << " times\n" << Dump(log.Lines());
            auto at = std::find(texts.begin(), texts.end(), text);
            if (at == texts.end())
                continue;
            EXPECT_TRUE(at >= last) << text << " out of order\n" << Dump(log.Lines());
            last = at;
        }
    }

    // Nothing of a refused opening is left: closed, its descriptor given back, no task running.
    void ExpectNothingLeft()
    {
        EXPECT_FALSE(ups->IsDeviceOpen());
        EXPECT_TRUE(emulator.waitForOpenCount(kNode, 0, kPatience)) << "a descriptor was left open";
        EXPECT_TRUE(WaitForPoolUsedAtMost(0, kPatience)) << "a task was left running";
    }

    std::unique_ptr<HeldLine> theHeldTask;  // released at the latest when the test ends
};

TEST_P(CloseBoundTest, CloseAndExitKeepTheirBound)
{
    const BoundCase& testCase = Case();
    AddEnumeratedNode();
    ups = std::make_unique<UsbUps>(nullptr, nullptr);
    CapturedStream quiet(stdout);  // the library's lines (the undrained output replaces it for a while)
    std::future<BOOL> opening;
    long long closeMs = 0;

    switch (testCase.hold)
    {
    case Hold::SinkLine:
    {
        HeldLine held(log, testCase.line);
        opening = StartOpening(*ups);
        ASSERT_TRUE(held.WaitUntilHeld()) << Dump(log.Lines());
        closeMs = TimedClose();
        held.Release();
        break;
    }
    case Hold::TaskInSink:
    {
        ASSERT_NO_FATAL_FAILURE(OpenWithTheTaskHeldAt(testCase.line));
        closeMs = TimedClose();
        EXPECT_EQ(log.LevelOf(logline::kTaskDidNotEnd), LOG_ERROR) << "given up on\n" << Dump(log.Lines());
        ReleaseTheHeldTask();
        break;
    }
    case Hold::OpeningInStdout:
    {
        UndrainedStandardOutput output;
        std::promise<pid_t> openingThread;
        opening = StartOpening(*ups, &openingThread);
        // Its first line cannot get out: the close runs once the opening is inside write(2) with it.
        // (Nothing may be asserted before the drain: the test's own output would block too.)
        const bool inWrite = WaitForBlockedWrite(openingThread.get_future().get(), STDOUT_FILENO, kPatience);
        if (inWrite)
            closeMs = TimedClose();
        output.Drain();
        ASSERT_TRUE(inWrite) << "the opening did not block in write(2) on the undrained standard output";
        break;
    }
    case Hold::TaskInStdout:
    {
        ASSERT_EQ(StartOpening(*ups).get(), TRUE) << Dump(log.Lines());
        ASSERT_TRUE(log.WaitFor(logline::kPassWaits, 1, kPatience));
        UndrainedStandardOutput output;  // its ": finished" line will block
        closeMs = TimedClose();
        output.Drain();
        EXPECT_TRUE(emulator.waitForOpenCount(kNode, 0, kPatience)) << "the descriptor is given back";
        break;
    }
    case Hold::OpeningInKernel:
    {
        UsbUps writer(nullptr, nullptr);
        ASSERT_EQ(writer.OpenDevice(), TRUE);
        emulator.holdReports(kNode, 4000ms);
        auto writing = std::async(std::launch::async, [&writer] {
            BYTE message = 0x21;
            return Within("a held write", [&] { return writer.writeMultiByteMessage(&message, 1); },
                          std::chrono::seconds(10));
        });
        ASSERT_TRUE(emulator.waitForHeldReport(kNode, kPatience)) << "the write is inside HIDIOCSREPORT";
        opening = StartOpening(*ups);
        ASSERT_TRUE(emulator.waitForHeldBack(kNode, 1, kPatience)) << "the opening waits in the kernel";
        closeMs = TimedClose();
        EXPECT_EQ(opening.get(), FALSE);
        writing.get();  // the exit closes the writing object too, once its report has gone out
        writer.CloseDevice();
        EXPECT_LT(closeMs, BoundOf(testCase)) << "the close waited for the held thread\n" << Dump(log.Lines());
        std::fprintf(stderr, "[ bound    ] %s: %lld ms\n", Named(testCase, std::get<1>(GetParam())).c_str(), closeMs);
        ExpectNothingLeft();
        return;
    }
    case Hold::AfterTaskGivenUp:
    {
        // A close gives up on a task held in the sink; the next opening waits (at most 2 s) for it, and
        // the close runs once the opening sleeps in that timed wait (its only one before the device).
        ASSERT_NO_FATAL_FAILURE(OpenWithTheTaskHeldAt(testCase.line));
        ups->CloseDevice();
        ASSERT_TRUE(log.Contains(logline::kTaskDidNotEnd)) << Dump(log.Lines());
        log.Clear();
        std::promise<pid_t> openingThread;
        opening = StartOpening(*ups, &openingThread);
        ASSERT_TRUE(WaitForTimedSleep(openingThread.get_future().get(), kPatience))
            << "the opening does not wait for the task given up on\n" << Dump(log.Lines());
        EXPECT_FALSE(log.Contains(logline::kDeviceInfoHeader)) << "the opening went on\n" << Dump(log.Lines());
        closeMs = TimedClose();
        theHeldTask->Release();
        break;
    }
    case Hold::CloseInProgress:
    {
        // Another thread's close waits (up to 2 s) for a task held in the sink; this close, or the exit,
        // keeps its own bound beside it.
        ASSERT_NO_FATAL_FAILURE(OpenWithTheTaskHeldAt(testCase.line));
        auto firstClose = std::async(std::launch::async, [&] { Within("the first close", [&] { ups->CloseDevice(); }); });
        ASSERT_TRUE(log.WaitFor(logline::kTaskCleanup, 1, kPatience)) << "the first close waits for the task";
        closeMs = TimedClose();
        firstClose.get();
        EXPECT_EQ(log.Count(logline::kClosed), 1) << "one close ended the session\n" << Dump(log.Lines());
        ReleaseTheHeldTask();
        break;
    }
    case Hold::NoThreadForClose:
    {
#ifdef NORVIA_CAN_REFUSE_THREADS
        ASSERT_EQ(StartOpening(*ups).get(), TRUE) << Dump(log.Lines());
        ASSERT_TRUE(log.WaitFor(logline::kPassWaits, 1, kPatience));
        // Another process's write holds the node: a close(2) on the closing thread would wait 5 s.
        const int foreign = open(kNodePath, O_RDWR);
        ASSERT_GE(foreign, 0);
        auto writing = StartForeignWrite(emulator, foreign, 5000ms);
        ASSERT_TRUE(emulator.waitForHeldReport(kNode, kPatience));
        {
            Watchdog watchdog("a close with no thread to be had", kCallDeadline);  // its thread made first
            theThreadsRefused = true;
            closeMs = MillisecondsOf([&] {
                if (std::get<1>(GetParam()) == Closer::CloseDevice)
                    ups->CloseDevice();
                else
                    UsbUps::CloseEveryOpenDevice();
            });
            theThreadsRefused = false;
        }
        EXPECT_EQ(writing.get(), 0);
        ExpectOpeningLinesInOrder();
        log.Clear();
        // The close waits for a thread: the next close, write or closer thread of the node brings it.
        UsbUps other(nullptr, nullptr);
        ASSERT_EQ(other.OpenDevice(), TRUE);
        other.CloseDevice();
        EXPECT_TRUE(emulator.waitForOpenCount(kNode, 1, kPatience)) << "the refused close was made later";
        close(foreign);
        break;
#else
        GTEST_SKIP() << "the sanitizers' runtimes make the threads";
#endif
    }
    }

    EXPECT_LT(closeMs, BoundOf(testCase)) << "the close waited for the held thread\n" << Dump(log.Lines());
    std::fprintf(stderr, "[ bound    ] %s: %lld ms\n", Named(testCase, std::get<1>(GetParam())).c_str(), closeMs);
    if (testCase.outcome == Outcome::Refused)
    {
        EXPECT_EQ(opening.get(), FALSE) << Dump(log.Lines());
        ExpectNothingLeft();
    }
    else if (testCase.outcome == Outcome::Open)
    {
        EXPECT_EQ(opening.get(), TRUE) << Dump(log.Lines());
        EXPECT_TRUE(ups->IsDeviceOpen());
    }
    else
    {
        EXPECT_FALSE(ups->IsDeviceOpen());
    }
    ExpectOpeningLinesInOrder();
}

// A write that waits for the answer owed to its object's earlier write returns at once when the object
// closes, also while the close's own close(2) waits in the kernel behind another process's write.
TEST_F(DeviceTest, AWriteWaitingForAnOwedAnswerReturnsAtOnceWhenItsObjectCloses)
{
    OpenUps();  // a UPS that answers nothing: every write leaves its answer owed for 1.5 s
    Write({0x51});
    const int foreign = open(kNodePath, O_RDWR);
    ASSERT_GE(foreign, 0);
    auto foreignWrite = StartForeignWrite(emulator, foreign, 4000ms);
    ASSERT_TRUE(emulator.waitForHeldReport(kNode, kPatience)) << "another process's write holds the node";
    std::chrono::steady_clock::time_point returned;
    std::promise<pid_t> writerThread;
    auto waiting = std::async(std::launch::async, [&] {
        writerThread.set_value(CurrentThreadId());
        BYTE message = 0x52;
        const BOOL result =
            Within("a write waiting for an owed answer", [&] { return ups->writeMultiByteMessage(&message, 1); });
        returned = std::chrono::steady_clock::now();
        return result;
    });
    ASSERT_TRUE(log.WaitFor(logline::WriteTimeout(250), 2, kPatience)) << "the second write is under way";
    ASSERT_TRUE(WaitForTimedSleep(writerThread.get_future().get(), kPatience)) << "the write waits for the owed answer";
    CapturedStream quiet(stdout);
    const auto closing = std::chrono::steady_clock::now();
    Close(*ups);
    EXPECT_EQ(waiting.get(), FALSE) << "a closed object's write went out";
    const long long lateMs = std::chrono::duration_cast<std::chrono::milliseconds>(returned - closing).count();
    EXPECT_LT(lateMs, kPromptlyMs) << "the write returned " << lateMs << " ms after the close began (the owed"
                                   << " answer's bound is 1.5 s)";
    EXPECT_EQ(foreignWrite.get(), 0);
    EXPECT_TRUE(emulator.waitForOpenCount(kNode, 1, kPatience)) << "the closed object's descriptor is given back";
    close(foreign);
}

INSTANTIATE_TEST_SUITE_P(Holds, CloseBoundTest,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(Closer::CloseDevice, Closer::Exit)),
                         [](const auto& info) { return Named(std::get<0>(info.param), std::get<1>(info.param)); });

}  // namespace
}  // namespace native
