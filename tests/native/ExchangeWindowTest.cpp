// The windows between the steps of an exchange, each held open by holding a library thread at a log
// line: a write, a close or another thread's slow log line coming at the worst moment never hands a
// reader a row it did not ask for, never blocks a read, and never makes a close wait past its bound.
#include "DeviceFixture.h"
#include "HeldLine.h"

#include <fcntl.h>

#include <algorithm>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

namespace native
{
namespace
{
const std::string kComplete = logline::RowComplete(63);
const std::string kPassSawTheNode = logline::DeviceReady(1);
// A close's bound: it waits at most 2 s for the listening task.
const long long kCloseBoundMs = 2000;

class ExchangeWindowTest : public DeviceTest
{
protected:
    // A reader that finds nothing gets FALSE and an untouched buffer.
    void ExpectNoRow(const char* aWhy)
    {
        Row row;
        row.fill(0xEE);
        EXPECT_EQ(CopyRow(*ups, row.data(), 64), FALSE) << aWhy << "\n" << Dump(log.Lines());
        EXPECT_EQ(row[0], 0xEE);
    }

    // The UPS takes no report for aHold, and a write of aMessage on anUps begins: it waits inside
    // HIDIOCSREPORT (see waitForHeldReport), and the kernel makes every open, ioctl and close of the
    // node wait with it. The write's result, once the hold is over.
    std::future<BOOL> StartHeldWrite(UsbUps& anUps, BYTE aMessage, std::chrono::milliseconds aHold)
    {
        emulator.holdReports(kNode, aHold);
        return std::async(std::launch::async, [&anUps, aMessage] {
            BYTE message = aMessage;
            return Within("a write held in the kernel", [&] { return anUps.writeMultiByteMessage(&message, 1); },
                          std::chrono::seconds(10));
        });
    }

    // The same for a write the library does not know of (another process's; here the test's own
    // descriptor, whose report the emulator holds as it can hold only this process's).
    struct ForeignWrite
    {
        int result;                                  // of its HIDIOCSREPORT
        std::chrono::steady_clock::time_point returned;
    };
    std::future<ForeignWrite> StartForeignWrite(int aDescriptor, std::chrono::milliseconds aHold)
    {
        emulator.holdReports(kNode, aHold);
        return std::async(std::launch::async, [aDescriptor] {
            const int result = SendOutputReportOn(aDescriptor);
            return ForeignWrite{result, std::chrono::steady_clock::now()};
        });
    }

    // Opens a second object on the node without its lines on standard output.
    BOOL OpenQuietly(UsbUps& anUps)
    {
        CapturedStream quiet(stdout);
        return Open(anUps);
    }

    // The UPS answers anUps's next message with 63 bytes counted from aFirst; the read gives that row.
    void ExpectOwnAnswer(UsbUps& anUps, BYTE aMessage, int aFirst)
    {
        const ups::Batch answer = Numbered(63, aFirst);
        emulator.scriptAnswer(kNode, {answer});
        ASSERT_EQ(WriteMessage(anUps, &aMessage, 1), TRUE) << Dump(log.Lines());
        Row row;
        ASSERT_EQ(CopyRow(anUps, row.data(), 64), TRUE) << Dump(log.Lines());
        EXPECT_EQ(row, ExpectedRow({answer}, 64));
    }
};

// A row complete but not yet published when the next write goes out (the write waited its bound for
// it) answers the earlier write: it is dropped, and the read after the later write does not get it.
TEST_F(ExchangeWindowTest, RowCompletedBeforeALaterWriteAndPublishedAfterItIsDropped)
{
    OpenUps();
    emulator.scriptAnswer(kNode, {Numbered(63, 1)});
    HeldLine held(log, kComplete);
    Write({0x40});
    ASSERT_TRUE(held.WaitUntilHeld()) << Dump(log.Lines());
    Write({0x41});  // no answer: waits for the held row until its bound, then goes out
    held.Release();
    ExpectNoRow("the earlier write's row reached the read after the later write");
    EXPECT_EQ(Publications(), 0);
}

// The same window, with a close coming in it: the row is not published after closing began.
TEST_F(ExchangeWindowTest, RowCompletedBeforeAClosePublishesNothingAfterIt)
{
    OpenUps();
    const Row storeBefore = StoreNow();
    emulator.scriptAnswer(kNode, {Numbered(63, 1)});
    HeldLine held(log, kComplete);
    Write({0x42});
    ASSERT_TRUE(held.WaitUntilHeld()) << Dump(log.Lines());
    auto closing = std::async(std::launch::async, [&] { Close(*ups); });
    ASSERT_TRUE(log.WaitFor(logline::kTaskCleanup, 1, kPatience)) << Dump(log.Lines());
    held.Release();
    closing.get();
    EXPECT_FALSE(log.Contains(logline::kTaskDidNotEnd)) << Dump(log.Lines());
    EXPECT_EQ(Publications(), 0);
    EXPECT_EQ(StoreNow(), storeBefore);
    ExpectNoRow("a row was published after closing began");
}

// The pass has seen records on the node and is about to read them when a write drops them (the write
// waited its bound for that answer). The read then finds nothing, and must not wait for the device:
// a close right after it is prompt.
TEST_F(ExchangeWindowTest, WriteDrainingTheNodeBetweenThePassesLookAndItsReadLeavesNoReadWaiting)
{
    OpenUps();
    emulator.scriptAnswer(kNode, {Numbered(63, 1)});
    HeldLine held(log, kPassSawTheNode);
    Write({0x43});
    ASSERT_TRUE(held.WaitUntilHeld()) << Dump(log.Lines());
    Write({0x44});  // no answer: after the bound it drops the first answer and goes out
    EXPECT_TRUE(log.Contains(logline::StaleRecordsDiscarded(63))) << Dump(log.Lines());
    const int readsBefore = emulator.readCount(kNode);
    held.Release();
    ASSERT_TRUE(emulator.waitForReads(kNode, readsBefore + 1, kPatience)) << "the pass reads";
    ASSERT_TRUE(emulator.waitForPollers(kNode, 1, kPatience)) << "and waits for the device again, in poll()";
    EXPECT_LT(MillisecondsOf([&] { Close(*ups); }), kPromptlyMs) << Dump(log.Lines());
    EXPECT_FALSE(log.Contains(logline::kTaskDidNotEnd));
    EXPECT_FALSE(log.Contains(logline::kReadFailed)) << "nothing there is not a failed read";
    EXPECT_EQ(Publications(), 0);
}

// The node calls itself readable, but the read finds nothing (another reader took the records): the
// read does not wait and is no failure; the pass waits for the device again, and the answer that
// comes then is read and published.
TEST_F(ExchangeWindowTest, NodeReadableButEmptyLeavesThePassWaitingForTheAnswer)
{
    OpenUps();
    emulator.emptyReads(kNode, 2);
    Write({0x47});
    ASSERT_TRUE(emulator.waitForReads(kNode, 2, kPatience)) << "the pass met the empty reads";
    ASSERT_TRUE(emulator.waitForPollers(kNode, 1, kPatience)) << "and waits in poll() again";
    const ups::Batch answer = Numbered(63, 9);
    emulator.deliver(kNode, answer);
    Row row;
    ASSERT_EQ(CopyRow(*ups, row.data(), 64), TRUE) << Dump(log.Lines());
    EXPECT_EQ(row, ExpectedRow({answer}, 64));
    EXPECT_FALSE(log.Contains(logline::kReadFailed)) << Dump(log.Lines());
    emulator.emptyReads(kNode, 1);
    Write({0x48});
    ASSERT_TRUE(emulator.waitForPollers(kNode, 1, kPatience));
    EXPECT_LT(MillisecondsOf([&] { Close(*ups); }), kPromptlyMs);
}

// A write whose report the device does not take waits in the kernel (up to 10 s, holding the node's
// lock, so that close(2) of any descriptor of the node waits too). Closing, this object or another one
// on the node, keeps its bound: the descriptor is closed once the write has returned, never under it,
// and nothing uses a descriptor after its close.
struct HeldWriteCase
{
    const char* name;
    bool closeTheWritingObject;  // else a second object on the same node
};

class HeldWriteTest : public ExchangeWindowTest, public ::testing::WithParamInterface<HeldWriteCase>
{
};

TEST_P(HeldWriteTest, CloseKeepsItsBoundWhileAWriteWaitsInTheKernel)
{
    OpenUps();
    UsbUps other(nullptr, nullptr);
    ASSERT_EQ(OpenQuietly(other), TRUE);
    UsbUps& closed = GetParam().closeTheWritingObject ? *ups : other;
    auto writing = StartHeldWrite(*ups, 0x49, 5000ms);
    ASSERT_TRUE(emulator.waitForHeldReport(kNode, kPatience)) << "the write is inside HIDIOCSREPORT";
    CapturedStream quiet(stdout);
    EXPECT_LT(MillisecondsOf([&] { Close(closed); }), kCloseBoundMs + kPromptlyMs) << Dump(log.Lines());
    EXPECT_FALSE(closed.IsDeviceOpen());
    EXPECT_EQ(writing.get(), TRUE) << "the report went out";
    EXPECT_EQ(emulator.closesThatWaitedForAReport(kNode), 0) << "close(2) waited for the write";
    // The descriptor is given back on a closer thread once the held write has returned.
    EXPECT_TRUE(emulator.waitForOpenCount(kNode, 1, kPatience)) << "the closed object's descriptor was given back";

    // Both objects work again: an exchange on the one still open, and the closed one reopened.
    ASSERT_EQ(Open(closed), TRUE);
    ExpectOwnAnswer(*ups, 0x4A, 11);
    Close(other);
    Close(*ups);
    EXPECT_EQ(emulator.callsOnClosedDescriptors(), 0);
}

INSTANTIATE_TEST_SUITE_P(Closes, HeldWriteTest,
                         ::testing::Values(HeldWriteCase{"TheWritingObject", true},
                                           HeldWriteCase{"AnotherObjectOnTheNode", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The kernel makes an open(2) of the node and its HIDIOCGDEVINFO wait while a write is inside
// HIDIOCSREPORT. A close of the object being opened meanwhile returns within its bound; the opening
// then undoes itself, and the object opens and exchanges afterwards.
TEST_F(ExchangeWindowTest, CloseOfAnObjectWhoseOpeningWaitsInTheKernelKeepsItsBound)
{
    OpenUps();
    UsbUps other(nullptr, nullptr);
    auto writing = StartHeldWrite(*ups, 0x4B, 5000ms);
    ASSERT_TRUE(emulator.waitForHeldReport(kNode, kPatience)) << "the write is inside HIDIOCSREPORT";
    CapturedStream quiet(stdout);
    auto opening = std::async(std::launch::async, [&] {
        return Within("an opening behind a held write", [&] { return other.OpenDevice(); }, std::chrono::seconds(10));
    });
    ASSERT_TRUE(emulator.waitForHeldBack(kNode, 1, kPatience)) << "the opening waits in the kernel";
    EXPECT_LT(MillisecondsOf([&] { Close(other); }), 2500) << Dump(log.Lines());
    EXPECT_TRUE(emulator.waitForHeldReport(kNode, 0ms)) << "the close outwaited the held write";
    EXPECT_EQ(opening.get(), FALSE) << "a closed opening went on";
    EXPECT_TRUE(log.Contains(logline::kClosedWhileOpening)) << Dump(log.Lines());
    EXPECT_FALSE(other.IsDeviceOpen());
    EXPECT_EQ(writing.get(), TRUE);
    EXPECT_TRUE(emulator.waitForOpenCount(kNode, 1, kPatience)) << "the undone opening's descriptor was given back";

    ASSERT_EQ(Open(other), TRUE);
    ExpectOwnAnswer(other, 0x4C, 13);
    Close(other);
    Close(*ups);
    EXPECT_EQ(emulator.callsOnClosedDescriptors(), 0);
}

// A write that the library does not know of makes every close(2) of the node wait in the kernel. Each close still returns within its bound, one after the other, and the descriptors
// are given back once that write has returned.
TEST_F(ExchangeWindowTest, CloseKeepsItsBoundWhileAWriteOfAnotherProcessHoldsTheNode)
{
    OpenUps();
    UsbUps other(nullptr, nullptr);
    ASSERT_EQ(OpenQuietly(other), TRUE);
    const int foreign = open(kNodePath, O_RDWR);
    ASSERT_GE(foreign, 0);
    auto writing = StartForeignWrite(foreign, 8000ms);
    ASSERT_TRUE(emulator.waitForHeldReport(kNode, kPatience)) << "the foreign write is inside HIDIOCSREPORT";
    CapturedStream quiet(stdout);
    EXPECT_LT(MillisecondsOf([&] { Close(*ups); }), kCloseBoundMs + kPromptlyMs) << Dump(log.Lines());
    EXPECT_LT(MillisecondsOf([&] { Close(other); }), kCloseBoundMs + kPromptlyMs) << Dump(log.Lines());
    EXPECT_TRUE(emulator.waitForHeldReport(kNode, 0ms)) << "a close outwaited the foreign write";
    EXPECT_EQ(emulator.closesThatWaitedForAReport(kNode), 2) << "both close(2) calls wait in the kernel";
    EXPECT_EQ(writing.get().result, 0);
    EXPECT_TRUE(emulator.waitForOpenCount(kNode, 1, kPatience)) << "a descriptor was never given back";
    close(foreign);

    ASSERT_EQ(Open(*ups), TRUE);
    ExpectOwnAnswer(*ups, 0x4D, 15);
    Close(*ups);
    EXPECT_EQ(emulator.callsOnClosedDescriptors(), 0);
}

// The same foreign write, and a write of this process on another object of the node that begins while
// the closed object's close(2) still waits in the kernel for it: the write waits no longer than the
// kernel holds the node (the close(2) returns with the foreign write, and wakes it), and goes out; a write
// on the closed object answers FALSE at once.
TEST_F(ExchangeWindowTest, WriteBehindACloseThatWaitsForAWriteOfAnotherProcessGoesOutWhenTheKernelLetsGo)
{
    const auto kForeignHold = 4000ms;  // well past the close's bound
    OpenUps();
    UsbUps other(nullptr, nullptr);
    ASSERT_EQ(OpenQuietly(other), TRUE);
    const int foreign = open(kNodePath, O_RDWR);
    ASSERT_GE(foreign, 0);
    auto foreignWrite = StartForeignWrite(foreign, kForeignHold);
    ASSERT_TRUE(emulator.waitForHeldReport(kNode, kPatience)) << "the foreign write is inside HIDIOCSREPORT";
    CapturedStream quiet(stdout);
    auto closing = std::async(std::launch::async, [&] { return MillisecondsOf([&] { Close(*ups); }); });
    // Logged once the descriptor went to its closer thread, whose close(2) waits for the foreign write.
    ASSERT_TRUE(log.WaitFor(logline::kClosed, 1, kPatience)) << Dump(log.Lines());
    auto writing = std::async(std::launch::async, [&] {
        BYTE message = 0x51;
        const BOOL written = Within("a write behind a close(2) held by a foreign write",
                                    [&] { return other.writeMultiByteMessage(&message, 1); }, std::chrono::seconds(8));
        return std::make_pair(written, std::chrono::steady_clock::now());
    });
    BYTE refused = 0x52;
    EXPECT_LT(MillisecondsOf([&] { EXPECT_EQ(WriteMessage(*ups, &refused, 1), FALSE); }), kPromptlyMs)
        << "a write on the closed object";
    const long long closeTook = closing.get();
    EXPECT_LT(closeTook, kCloseBoundMs + kPromptlyMs) << Dump(log.Lines());
    const auto foreignReturned = foreignWrite.get().returned;
    const auto [written, writeReturned] = writing.get();
    const long long afterForeign =
        std::chrono::duration_cast<std::chrono::milliseconds>(writeReturned - foreignReturned).count();
    std::cerr << "close took " << closeTook << " ms; the write returned " << afterForeign
              << " ms after the foreign write\n";
    EXPECT_EQ(written, TRUE);
    EXPECT_LT(afterForeign, kPromptlyMs) << "the write waited on after the kernel let the node go";
    const std::vector<ups::OutputReport> reports = emulator.outputReports(kNode);
    ASSERT_FALSE(reports.empty());
    ASSERT_FALSE(reports.back().values.empty());
    EXPECT_EQ(reports.back().values[0], 0x51) << "the write's report reached the UPS";
    EXPECT_TRUE(emulator.waitForOpenCount(kNode, 2, kPatience)) << "the closed object's descriptor was never given back";
    close(foreign);
    Close(other);
    EXPECT_EQ(emulator.callsOnClosedDescriptors(), 0);
}

// A write waiting in HiddevNode::BeginSending for the answer owed to the write before it (the UPS does not
// answer, so it is owed for kOwedAnswerBoundMs from that report) is woken by its object's close at once:
// it answers FALSE long before that bound would have let it go, whether it waits behind a write of its
// own object or of another one on the node, and also while the close's own close(2) waits in the kernel
// behind a write of another process (the close then takes up to its 2 s; the write does not wait with it).
struct OwedWaitCase
{
    const char* name;
    bool waitOnAnotherObject;  // the waiting write (and the close) is a second object's
    bool foreignWriteHoldsTheNode;  // a write of another process is inside HIDIOCSREPORT meanwhile
};

void PrintTo(const OwedWaitCase& aCase, std::ostream* aStream)
{
    *aStream << aCase.name;
}

class OwedWaitTest : public ExchangeWindowTest, public ::testing::WithParamInterface<OwedWaitCase>
{
};

TEST_P(OwedWaitTest, CloseEndsAWritesWaitForAnOwedAnswerAtOnce)
{
    // Well under the owed bound of 1.5 s that would let the write go without the close.
    const long long kWokenWithinMs = 700;
    OpenUps();
    UsbUps other(nullptr, nullptr);
    if (GetParam().waitOnAnotherObject)
    {
        ASSERT_EQ(OpenQuietly(other), TRUE);
        log.Clear();
    }
    UsbUps& waiter = GetParam().waitOnAnotherObject ? other : *ups;
    Write({0x4E});
    // The owed bound runs from that report, which went out before this: the waiting write, left to that
    // bound alone, would return no earlier than about kOwedAnswerBoundMs from here.
    const auto firstWriteReturned = std::chrono::steady_clock::now();
    int foreign = -1;
    std::future<ForeignWrite> foreignWrite;
    if (GetParam().foreignWriteHoldsTheNode)
    {
        foreign = open(kNodePath, O_RDWR);
        ASSERT_GE(foreign, 0);
        foreignWrite = StartForeignWrite(foreign, 4000ms);
        ASSERT_TRUE(emulator.waitForHeldReport(kNode, kPatience)) << "another process's write holds the node";
    }
    std::promise<pid_t> writerThread;
    auto waiting = std::async(std::launch::async, [&] {
        writerThread.set_value(CurrentThreadId());
        BYTE message = 0x4F;
        const BOOL written = Within("a write waiting for an owed answer", [&] { return waiter.writeMultiByteMessage(&message, 1); },
                                    std::chrono::seconds(5));
        return std::make_pair(written, std::chrono::steady_clock::now());
    });
    // Its last line before the wait, then the wait itself: the thread asleep with the bound as its timeout.
    ASSERT_TRUE(log.WaitFor(logline::Value(0, 0x4F), 1, kPatience)) << Dump(log.Lines());
    ASSERT_TRUE(WaitForTimedSleep(writerThread.get_future().get(), kPatience)) << "the write waits for the owed answer";
    CapturedStream quiet(stdout);
    const auto closeBegan = std::chrono::steady_clock::now();
    Close(waiter);
    const auto closeReturned = std::chrono::steady_clock::now();
    const auto [written, writeReturned] = waiting.get();
    auto ms = [](auto aDuration) { return std::chrono::duration_cast<std::chrono::milliseconds>(aDuration).count(); };
    const long long closeTook = ms(closeReturned - closeBegan);
    const long long wokenAfterClose = ms(writeReturned - closeReturned);
    std::cerr << "close took " << closeTook << " ms; the waiting write returned " << ms(writeReturned - closeBegan)
              << " ms after the close began, " << wokenAfterClose << " ms after it returned\n";
    EXPECT_EQ(written, FALSE);
    EXPECT_LE(wokenAfterClose, kWokenWithinMs) << "the close left the write waiting for the owed answer";
    EXPECT_LT(ms(writeReturned - firstWriteReturned), kOwedAnswerBoundMs - 200)
        << "the write returned only as the owed answer's bound let it go";
    EXPECT_EQ(emulator.outputReportCount(kNode), 1u) << "the woken write sent a report";
    if (GetParam().foreignWriteHoldsTheNode)
    {
        EXPECT_LT(closeTook, kCloseBoundMs + kPromptlyMs);
        EXPECT_EQ(foreignWrite.get().result, 0);
        EXPECT_EQ(emulator.closesThatWaitedForAReport(kNode), 1) << "the close's close(2) waited in the kernel";
        EXPECT_TRUE(emulator.waitForOpenCount(kNode, GetParam().waitOnAnotherObject ? 2 : 1, kPatience))
            << "the closed object's descriptor was never given back";
        close(foreign);
    }
    else
    {
        EXPECT_LT(closeTook, kPromptlyMs);
    }
    if (GetParam().waitOnAnotherObject)
        Close(*ups);
}

INSTANTIATE_TEST_SUITE_P(Closes, OwedWaitTest,
                         ::testing::Values(OwedWaitCase{"BehindItsOwnObjectsWrite", false, false},
                                           OwedWaitCase{"BehindAnotherObjectsWrite", true, false},
                                           OwedWaitCase{"WhileTheClosesClose2WaitsForAnotherProcess", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The device can answer a report while the kernel still holds it inside HIDIOCSREPORT (the answer comes
// back before the report's own call returns). The listening pass, still reading for the write before it
// (which the UPS left unanswered), reads that answer and publishes it while the write is still in the
// kernel: the node is free the moment the write returns, and the next write begins at once instead of
// waiting the owed bound of 1.5 s for an answer already read. The next write asks for its turn with a
// deadline of now, so it either begins at once or says that it would have had to wait.
TEST_F(ExchangeWindowTest, AnAnswerReadWhileItsReportIsInTheKernelFreesTheNodeWhenTheReportReturns)
{
    OpenUps();  // a UPS that answers nothing by itself
    Write({0x53});  // unanswered: the pass reads on for it, and the next write waits its owed bound
    const ups::Batch answer = Numbered(63, 17);
    emulator.holdReports(kNode, 6000ms);  // long past the owed bound and the publication below
    auto writing = std::async(std::launch::async, [&] {
        BYTE message = 0x54;
        return Within("a write whose report the kernel holds", [&] { return ups->writeMultiByteMessage(&message, 1); },
                      std::chrono::seconds(10));
    });
    ASSERT_TRUE(emulator.waitForHeldReport(kNode, kPatience)) << "the second write is inside HIDIOCSREPORT";
    emulator.deliver(kNode, answer);
    ASSERT_TRUE(WaitForPublications(1)) << Dump(log.Lines());
    ASSERT_TRUE(emulator.waitForHeldReport(kNode, 0ms)) << "the row was published only after the report returned";
    Row row;
    ASSERT_EQ(CopyRow(*ups, row.data(), 64), TRUE);
    EXPECT_EQ(row, ExpectedRow({answer}, 64)) << "the row answers the write still in the kernel";
    ASSERT_EQ(writing.get(), TRUE) << Dump(log.Lines());

    const BYTE next = 0x55;
    EXPECT_EQ(ups->WriteMessageBefore(&next, 1, std::chrono::steady_clock::now()), UsbUps::WriteOutcome::Sent)
        << "the next write waited for an answer already read\n" << Dump(log.Lines());
    const std::vector<ups::OutputReport> reports = emulator.outputReports(kNode);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports.back().values[0], 0x55);
    Close(*ups);
}

// A sink that takes long for one line keeps only the thread that logs it: a close from another thread
// keeps its bound, also while the held line is the listening pass's own.
struct SlowLineCase
{
    const char* name;
    std::string line;            // held in the sink
    bool writeHoldsIt;           // the line is a write's (on a thread of the test's); else the pass's
    long long closeWithinMs;
};

class SlowSinkTest : public ExchangeWindowTest, public ::testing::WithParamInterface<SlowLineCase>
{
};

TEST_P(SlowSinkTest, CloseKeepsItsBoundWhileTheSinkHoldsAnotherThreadsLine)
{
    OpenUps();
    emulator.scriptAnswer(kNode, {Numbered(63, 1)});
    HeldLine held(log, GetParam().line);
    std::future<BOOL> writing;
    if (GetParam().writeHoldsIt)
    {
        writing = std::async(std::launch::async, [&] {
            BYTE message = 0x45;
            return ups->writeMultiByteMessage(&message, 1);
        });
    }
    else
    {
        Write({0x45});
    }
    ASSERT_TRUE(held.WaitUntilHeld()) << Dump(log.Lines());

    CapturedStream quiet(stdout);
    EXPECT_LT(MillisecondsOf([&] { Close(*ups); }), GetParam().closeWithinMs) << Dump(log.Lines());
    EXPECT_FALSE(ups->IsDeviceOpen());
    held.Release();
    if (GetParam().writeHoldsIt)
    {
        EXPECT_EQ(writing.get(), FALSE) << "closed while it was being logged";
    }
    EXPECT_TRUE(WaitForPoolUsedAtMost(0, kPatience)) << "the task ends once the sink lets it go";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SlowSinkTest,
    ::testing::Values(SlowLineCase{"AWritesLine", logline::ValueCount(1), true, kPromptlyMs},
                      SlowLineCase{"ThePublishersLine", logline::kRowPublished, false,
                                   kCloseBoundMs + kPromptlyMs},
                      SlowLineCase{"ThePassesLineBeforeItsRead", kPassSawTheNode, false, kCloseBoundMs + kPromptlyMs}),
    [](const auto& info) { return std::string(info.param.name); });

// Two threads, each writing on an object of its own without reading: every output report the UPS
// received is one of the messages written (the library stages messages in shared buffers, and the
// kernel in the node's one output report).
TEST_F(ExchangeWindowTest, TwoThreadsWritingOnTwoObjectsAtOnceSendOnlyWholeMessages)
{
    const int kMessages = 4000;
    OpenUps();
    UsbUps other(nullptr, nullptr);
    ASSERT_EQ(OpenQuietly(other), TRUE);
    // Message i of writer w (0 or 1): 20 bytes, all w * 100 + (i % 100) but the second, i / 100.
    auto message = [](int aWriter, int anIndex) {
        std::vector<int32_t> bytes(20, aWriter * 100 + anIndex % 100);
        bytes[1] = anIndex / 100;
        return bytes;
    };
    std::set<std::vector<int32_t>> written;
    for (int w = 0; w <= 1; ++w)
        for (int i = 0; i < kMessages; ++i)
            written.insert(message(w, i));
    // Each report is looked at as the UPS receives it (the emulator keeps only the last ones).
    std::mutex tornMutex;
    int torn = 0;
    std::vector<std::string> tornReports;
    emulator.setAutoAnswer(kNode, [&](const ups::OutputReport& report) {
        std::vector<int32_t> values(report.values.begin(), report.values.begin() + std::min<size_t>(20, report.values.size()));
        if (written.count(values) == 0)
        {
            std::lock_guard<std::mutex> lock(tornMutex);
            if (++torn <= 3)
            {
                std::string text;
                for (int32_t value : report.values)
                    text += std::to_string(value) + " ";
                tornReports.push_back(text);
            }
        }
        return std::vector<ups::Batch>{Numbered(63, 1)};
    });
    auto writer = [&](UsbUps& anObject, int aWriter) {
        int sent = 0;
        for (int i = 0; i < kMessages; ++i)
        {
            std::vector<int32_t> values = message(aWriter, i);
            std::vector<BYTE> bytes(values.begin(), values.end());
            if (anObject.writeMultiByteMessage(bytes.data(), static_cast<BYTE>(bytes.size())))
                ++sent;
        }
        return sent;
    };
    log.Clear();
    auto first = std::async(std::launch::async, writer, std::ref(*ups), 0);
    auto second = std::async(std::launch::async, writer, std::ref(other), 1);
    EXPECT_EQ(first.get(), kMessages);
    EXPECT_EQ(second.get(), kMessages);

    EXPECT_EQ(emulator.outputReportCount(kNode), static_cast<size_t>(2 * kMessages));
    // Every report's answer delivered: every look at a report is done.
    EXPECT_TRUE(emulator.waitForDeliveries(kNode, static_cast<size_t>(2 * kMessages), std::chrono::seconds(5)));
    std::lock_guard<std::mutex> lock(tornMutex);
    for (const std::string& text : tornReports)
        ADD_FAILURE() << "not written: " << text;
    EXPECT_EQ(torn, 0) << "reports that are not one of the messages written";
    // An object may only be deleted while no other object is open: both are closed first.
    CapturedStream quiet(stdout);
    Close(other);
    Close(*ups);
}

// While an opening still checks the device at the node, a write from another thread is refused: a
// device of another vendor, which the opening then refuses, never receives it.
TEST_F(ExchangeWindowTest, WriteRacingTheOpeningOfAForeignDeviceNeverReachesIt)
{
    ups::NodeConfig foreign;
    foreign.vendor = 0x1234;
    emulator.addNode(foreign);
    UsbUps::AddPath(kNodePath);
    ups = std::make_unique<UsbUps>(nullptr, nullptr);
    // The opening holds the descriptor and has found the vendor foreign, not yet closed it.
    HeldLine held(log, logline::NotANorviaUps(0x1234));
    CapturedStream quiet(stdout);
    auto opening = std::async(std::launch::async, [&] { return ups->OpenDevice(); });
    ASSERT_TRUE(held.WaitUntilHeld()) << Dump(log.Lines());
    ASSERT_TRUE(ups->IsDeviceOpen()) << "the window: the descriptor is held";
    BYTE message = 0x46;
    EXPECT_EQ(WriteMessage(*ups, &message, 1), FALSE);
    held.Release();
    EXPECT_EQ(opening.get(), FALSE);
    EXPECT_EQ(emulator.ioctlCount(kNode, HIDIOCSUSAGES), 0);
    EXPECT_EQ(emulator.ioctlCount(kNode, HIDIOCSREPORT), 0);
}

}  // namespace
}  // namespace native
