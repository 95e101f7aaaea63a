// A close and the exit keep their bound (2 s for the task, 2.5 s in all here) whatever another thread
// is doing: an opening held in the log sink at each of its lines or in the kernel, a listening task
// held in the sink or on a standard output that nobody drains, a task given up on, no thread to be had
// for a close(2). The held thread is released only after the close or the exit has returned, so a
// call that waited for it fails; then the opening's outcome is checked (FALSE and nothing left, or
// open), and every line of the opening was written once, in its order.
#include "DeviceFixture.h"
#include "HeldLine.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <dlfcn.h>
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
    AfterTaskGivenUp,    // the opening, waiting for a task an earlier close gave up on (held in the sink)
    NoThreadForClose,    // no thread can be made while the close gives back a descriptor
    CloseInProgress,     // another thread's close, waiting for a task held in the sink
};

enum class Outcome
{
    Refused,  // the opening answers FALSE, and nothing of it is left
    Open,     // the opening answers TRUE (it came after the close)
    None      // no opening races the close
};

struct BoundCase
{
    const char* name;
    Hold hold;
    std::string line;  // the held line (Hold::SinkLine)
    Outcome outcome;
};

std::string Named(const BoundCase& aCase, Closer aCloser)
{
    return std::string(aCase.name) + (aCloser == Closer::CloseDevice ? "_Close" : "_Exit");
}

const std::vector<BoundCase> kCases = {
    {"OpeningQueryingTheDevice", Hold::SinkLine, logline::kDeviceInfoHeader, Outcome::Refused},
    {"OpeningAskingForCapabilities", Hold::SinkLine, logline::kCapabilitiesQueried, Outcome::Refused},
    {"OpeningMakingItsTask", Hold::SinkLine, logline::kTaskInitializing, Outcome::Refused},
    {"OpeningBackUnderTheLock", Hold::SinkLine, logline::kTaskStarted, Outcome::Refused},
    {"OpeningSettlingTheReportIds", Hold::SinkLine, logline::ReportIds(0x90, 0x89), Outcome::Refused},
    {"OpeningInTheKernel", Hold::OpeningInKernel, "", Outcome::Refused},
    {"TaskStartingInTheSink", Hold::TaskInSink, logline::kPassWaits, Outcome::None},
    {"OpeningOnAnUndrainedStandardOutput", Hold::OpeningInStdout, "", Outcome::Open},
    {"TaskEndingOnAnUndrainedStandardOutput", Hold::TaskInStdout, "", Outcome::None},
    {"OpeningWaitingForATaskGivenUpOn", Hold::AfterTaskGivenUp, "", Outcome::Refused},
    {"NoThreadForTheClose", Hold::NoThreadForClose, "", Outcome::None},
    {"AnotherCloseWaitingForATaskInTheSink", Hold::CloseInProgress, logline::kPassWaits, Outcome::None},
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

    std::future<BOOL> StartOpening(UsbUps& anUps)
    {
        return std::async(std::launch::async, [&anUps] {
            return Within("an opening", [&] { return anUps.OpenDevice(); }, std::chrono::seconds(15));
        });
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
        HeldLine held(log, testCase.line);
        ASSERT_EQ(StartOpening(*ups).get(), TRUE) << Dump(log.Lines());
        ASSERT_TRUE(held.WaitUntilHeld()) << Dump(log.Lines());
        closeMs = TimedClose();
        EXPECT_EQ(log.LevelOf(logline::kTaskDidNotEnd), LOG_ERROR) << "given up on\n" << Dump(log.Lines());
        held.Release();
        EXPECT_TRUE(emulator.waitForOpenCount(kNode, 0, kPatience)) << "the task closes the descriptor as it ends";
        break;
    }
    case Hold::OpeningInStdout:
    {
        UndrainedStandardOutput output;
        opening = StartOpening(*ups);
        // It cannot get past its first line; the close is prompt whether it has reached it yet or not.
        // (Nothing may be asserted here: the test's own output would block too.)
        std::this_thread::sleep_for(100ms);
        closeMs = TimedClose();
        output.Drain();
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
        EXPECT_LT(closeMs, kBoundMs) << Dump(log.Lines());
        std::fprintf(stderr, "[ bound    ] %s: %lld ms\n", Named(testCase, std::get<1>(GetParam())).c_str(), closeMs);
        ExpectNothingLeft();
        return;
    }
    case Hold::AfterTaskGivenUp:
    {
        // A close gives up on a task held in the sink; the next opening waits for it.
        HeldLine held(log, logline::kPassWaits);
        ASSERT_EQ(StartOpening(*ups).get(), TRUE) << Dump(log.Lines());
        ASSERT_TRUE(held.WaitUntilHeld()) << Dump(log.Lines());
        ups->CloseDevice();
        ASSERT_TRUE(log.Contains(logline::kTaskDidNotEnd)) << Dump(log.Lines());
        log.Clear();
        opening = StartOpening(*ups);
        std::this_thread::sleep_for(200ms);  // the opening waits (at most 2 s) for the task given up on
        closeMs = TimedClose();
        held.Release();
        break;
    }
    case Hold::CloseInProgress:
    {
        // Another thread's close waits (up to 2 s) for a task held in the sink; this close, or the exit,
        // keeps its own bound beside it.
        HeldLine held(log, testCase.line);
        ASSERT_EQ(StartOpening(*ups).get(), TRUE) << Dump(log.Lines());
        ASSERT_TRUE(held.WaitUntilHeld()) << Dump(log.Lines());
        auto firstClose = std::async(std::launch::async, [&] { Within("the first close", [&] { ups->CloseDevice(); }); });
        ASSERT_TRUE(log.WaitFor(logline::kTaskCleanup, 1, kPatience)) << "the first close waits for the task";
        closeMs = TimedClose();
        firstClose.get();
        EXPECT_EQ(log.Count(logline::kClosed), 1) << "one close ended the session\n" << Dump(log.Lines());
        held.Release();
        EXPECT_TRUE(emulator.waitForOpenCount(kNode, 0, kPatience)) << "the task closes the descriptor as it ends";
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
        emulator.holdReports(kNode, 5000ms);
        auto writing = std::async(std::launch::async, [foreign] {
            hiddev_report_info report{};
            report.report_type = HID_REPORT_TYPE_OUTPUT;
            report.report_id = 0x90;
            report.num_fields = 1;
            return ioctl(foreign, HIDIOCSREPORT, &report);
        });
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

    EXPECT_LT(closeMs, kBoundMs) << Dump(log.Lines());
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
    emulator.holdReports(kNode, 4000ms);
    auto foreignWrite = std::async(std::launch::async, [foreign] {
        hiddev_report_info report{};
        report.report_type = HID_REPORT_TYPE_OUTPUT;
        report.report_id = 0x90;
        report.num_fields = 1;
        return ioctl(foreign, HIDIOCSREPORT, &report);
    });
    ASSERT_TRUE(emulator.waitForHeldReport(kNode, kPatience)) << "another process's write holds the node";
    std::chrono::steady_clock::time_point returned;
    auto waiting = std::async(std::launch::async, [&] {
        BYTE message = 0x52;
        const BOOL result =
            Within("a write waiting for an owed answer", [&] { return ups->writeMultiByteMessage(&message, 1); });
        returned = std::chrono::steady_clock::now();
        return result;
    });
    ASSERT_TRUE(log.WaitFor(logline::WriteTimeout(250), 2, kPatience)) << "the second write is under way";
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
