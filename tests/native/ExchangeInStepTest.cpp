// Exchanges in step: whatever earlier exchanges, late answers or the UPS itself left behind, each read
// after a write gives the row of that write or nothing, never the row of an earlier write. An answer
// that is late, but not later than the bound after its write, holds the next write back until it has
// come, so it is never taken for that write's answer.
//
// The emulated node reads as the kernel's hiddev does: a read takes every record waiting,
// however it arrived, and every descriptor open on the node gets every record.
#include "DeviceFixture.h"

#include <sstream>

namespace native
{
namespace
{
// One step of a case. Objects are numbered: 0 is the fixture's, 1 a second object on the same node.
struct Step
{
    enum Kind
    {
        kAnswer,           // scripts the UPS's answer to the next write, in timed parts
        kSend,             // object writes a message (writeMultiByteMessage), within `count` ms if set
        kReadRow,          // object's read gives the row made of `batches`
        kReadNothing,      // object's read gives nothing (it waits its 400 ms)
        kDeliver,          // the UPS sends `batches` on its own, now
        kAwaitDeliveries,  // until `count` batches have reached the node
        kAwaitLog,         // until `count` lines `text` have been logged
        kExpectLog,        // exactly `count` lines `text` have been logged
        kReopen,           // object is closed and opened again
    } kind;
    int object = 0;
    std::vector<ups::TimedBatch> parts;
    std::vector<ups::Batch> batches;
    int count = 0;
    std::string text;
};

Step Answer(std::vector<ups::TimedBatch> aParts) { return Step{Step::kAnswer, 0, std::move(aParts), {}, 0, {}}; }
Step Answer(ups::Batch aBatch, std::chrono::milliseconds aDelay = 0ms)
{
    return Answer({ups::TimedBatch{aDelay, std::move(aBatch)}});
}
Step Send(int anObject = 0) { return Step{Step::kSend, anObject, {}, {}, 0, {}}; }
Step SendWithin(long long aMilliseconds, int anObject = 0)
{
    return Step{Step::kSend, anObject, {}, {}, static_cast<int>(aMilliseconds), {}};
}
Step ReadRow(std::vector<ups::Batch> aRow, int anObject = 0) { return Step{Step::kReadRow, anObject, {}, std::move(aRow), 0, {}}; }
Step ReadNothing(int anObject = 0) { return Step{Step::kReadNothing, anObject, {}, {}, 0, {}}; }
Step Deliver(ups::Batch aBatch) { return Step{Step::kDeliver, 0, {}, {std::move(aBatch)}, 0, {}}; }
Step AwaitDeliveries(int aCount) { return Step{Step::kAwaitDeliveries, 0, {}, {}, aCount, {}}; }
Step AwaitLog(std::string aText, int aCount = 1) { return Step{Step::kAwaitLog, 0, {}, {}, aCount, std::move(aText)}; }
Step ExpectLog(std::string aText, int aCount) { return Step{Step::kExpectLog, 0, {}, {}, aCount, std::move(aText)}; }
Step Reopen(int anObject = 0) { return Step{Step::kReopen, anObject, {}, {}, 0, {}}; }

struct InStepCase
{
    const char* name;
    bool twoObjects;
    std::vector<Step> steps;
    friend void PrintTo(const InStepCase& aCase, std::ostream* anOut) { *anOut << aCase.name; }
};

const ups::Batch kA = Numbered(63, 1), kB = Numbered(63, 70), kC = Numbered(63, 140);
const ups::Batch kHalfRow = Numbered(40, 200);
const ups::Batch kBeyondTheRow = Numbered(20, 230);       // 63 + 20 records: a read of 64 leaves 19
const ups::Batch kOwnReport = Numbered(5, 9, kOtherUsage);  // sent by the UPS unasked
const ups::Batch kStatus = Numbered(1, 0x64, kOtherUsage);    // a one-byte status report of the UPS's own

// The records of aBatches one after the other, as one delivery.
ups::Batch Joined(std::vector<ups::Batch> aBatches)
{
    ups::Batch joined;
    for (const ups::Batch& batch : aBatches)
        joined.insert(joined.end(), batch.begin(), batch.end());
    return joined;
}

ups::Batch Slice(const ups::Batch& aBatch, size_t aFrom, size_t aTo)
{
    return ups::Batch(aBatch.begin() + aFrom, aBatch.begin() + aTo);
}

// One answer 450 ms late, then twelve that each take 100 ms, the host writing again as soon as each read
// returns: without the wait for the late answer, every read after it would give the row of the write
// before. With two objects, the objects take turns.
InStepCase Cascade(const char* aName, bool aTwoObjects)
{
    std::vector<Step> steps{Answer(Numbered(63, 1), 450ms), Send(0), ReadNothing(0)};
    for (int round = 1; round <= 12; ++round)
    {
        const int object = aTwoObjects ? round % 2 : 0;
        const ups::Batch answer = Numbered(63, 1 + 17 * round);
        steps.push_back(Answer(answer, 100ms));
        steps.push_back(Send(object));
        steps.push_back(ReadRow({answer}, object));
    }
    return InStepCase{aName, aTwoObjects, steps};
}

class ExchangeInStepTest : public DeviceTest, public ::testing::WithParamInterface<InStepCase>
{
protected:
    // An object may only be deleted while no other object is open: both are closed first.
    void TearDown() override
    {
        if (second)
        {
            CapturedStream quiet(stdout);
            if (ups)
                Close(*ups);
            Close(*second);
            quiet.Take();
        }
        second.reset();
        DeviceTest::TearDown();
    }

    void OpenSecondObject()
    {
        second = std::make_unique<UsbUps>(kNodePath, nullptr);
        CapturedStream quiet(stdout);
        ASSERT_EQ(Open(*second), TRUE) << Dump(log.Lines());
        quiet.Take();
        ASSERT_EQ(emulator.openCount(kNode), 2);
    }

    UsbUps& Object(int anIndex) { return anIndex == 0 ? *ups : *second; }

    void Run(const Step& aStep, const std::string& aWhere)
    {
        SCOPED_TRACE(aWhere);
        switch (aStep.kind)
        {
        case Step::kAnswer:
            emulator.scriptTimedAnswer(kNode, aStep.parts);
            break;
        case Step::kSend:
        {
            BYTE message[] = {static_cast<BYTE>(0x40 + theWrites++)};
            BOOL sent = FALSE;
            long long took = MillisecondsOf([&] { sent = WriteMessage(Object(aStep.object), message, 1); });
            ASSERT_EQ(sent, TRUE) << Dump(log.Lines());
            if (aStep.count > 0)
            {
                EXPECT_LT(took, aStep.count) << "the write waited too long";
            }
            break;
        }
        case Step::kReadRow:
        case Step::kReadNothing:
        {
            Row row;
            row.fill(0xEE);
            BOOL copied = CopyRow(Object(aStep.object), row.data(), 64);
            if (aStep.kind == Step::kReadNothing)
            {
                EXPECT_EQ(copied, FALSE) << "a row came: " << Hex(row) << "\n" << Dump(log.Lines());
            }
            else
            {
                ASSERT_EQ(copied, TRUE) << Dump(log.Lines());
                EXPECT_EQ(Hex(row), Hex(ExpectedRow(aStep.batches, 64))) << Dump(log.Lines());
            }
            break;
        }
        case Step::kDeliver:
            emulator.deliver(kNode, aStep.batches.front());
            break;
        case Step::kAwaitDeliveries:
            ASSERT_TRUE(emulator.waitForDeliveries(kNode, static_cast<size_t>(aStep.count), kPatience));
            break;
        case Step::kAwaitLog:
            ASSERT_TRUE(log.WaitFor(aStep.text, aStep.count, kPatience)) << aStep.text << "\n" << Dump(log.Lines());
            break;
        case Step::kExpectLog:
            EXPECT_EQ(log.Count(aStep.text), aStep.count) << aStep.text << "\n" << Dump(log.Lines());
            break;
        case Step::kReopen:
        {
            CapturedStream quiet(stdout);
            Close(Object(aStep.object));
            ASSERT_EQ(Open(Object(aStep.object)), TRUE) << Dump(log.Lines());
            break;
        }
        }
    }

    static std::string Hex(const Row& aRow)
    {
        std::ostringstream out;
        out << std::hex;
        for (BYTE byte : aRow)
            out << static_cast<int>(byte) << ' ';
        return out.str();
    }

    std::unique_ptr<UsbUps> second;

private:
    int theWrites = 0;
};

TEST_P(ExchangeInStepTest, EachReadGivesTheRowOfItsOwnWriteOrNothing)
{
    OpenUps();
    if (GetParam().twoObjects)
        OpenSecondObject();
    const std::vector<Step>& steps = GetParam().steps;
    for (size_t i = 0; i < steps.size() && !HasFatalFailure(); ++i)
        Run(steps[i], "step " + std::to_string(i + 1));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExchangeInStepTest,
    ::testing::Values(
        // The first row is published and never read: the next write's read gives its own row.
        InStepCase{"AnswerLeftUnreadThenTwoExchanges", false,
                   {Answer(kA), Send(), AwaitLog(logline::kRowPublished, 1),
                    Answer(kB), Send(), ReadRow({kB}),
                    Answer(kC), Send(), ReadRow({kC}),
                    ReadNothing()}},
        // Later than the read's 400 ms, but before the next write.
        InStepCase{"AnswerLaterThanTheReadArrivesBeforeTheNextWrite", false,
                   {Answer(kA, 600ms), Send(), ReadNothing(), AwaitDeliveries(1),
                    Answer(kB), Send(), ReadRow({kB}),
                    Answer(kC), Send(), ReadRow({kC})}},
        // The host retries at once after its read timed out: the retry waits for the late answer, which
        // is dropped, and then gets its own.
        InStepCase{"RetryWhileTheLateAnswerIsOnItsWay", false,
                   {Answer(kA, 700ms), Send(), ReadNothing(),
                    Answer(kB), Send(), ReadRow({kB}),
                    Answer(kC), SendWithin(kPromptlyMs), ReadRow({kC}),
                    ExpectLog(logline::StaleRecordsDiscarded(63), 0)}},
        // The next write waits for the lost answer at most the bound; the ones after it do not wait.
        InStepCase{"AnswerThatNeverComesThenTwoExchanges", false,
                   {Send(), ReadNothing(),
                    Answer(kB), SendWithin(kOwedAnswerBoundMs + kPromptlyMs), ReadRow({kB}),
                    Answer(kC), SendWithin(kPromptlyMs), ReadRow({kC})}},
        // An answer whose first part comes before the next write and whose rest comes after it is
        // finished with (and dropped) before that write goes out.
        InStepCase{"AnswerInTwoPartsAroundTheNextWrite", false,
                   {Answer({{0ms, kHalfRow}, {600ms, Numbered(23, 240)}}), Send(), ReadNothing(),
                    Answer(kB), Send(), ReadRow({kB}),
                    Answer(kC), Send(), ReadRow({kC})}},
        // The owed answer belongs to the node: it outlives a close and a new opening within its bound.
        InStepCase{"LateAnswerOutlivesACloseAndANewOpening", false,
                   {Answer(kA, 600ms), Send(), ReadNothing(), Reopen(),
                    Answer(kB), Send(), ReadRow({kB}),
                    Answer(kC), Send(), ReadRow({kC})}},
        // An earlier write's answer due after the later write would have gone out: the later write
        // waits for it, and then its own answer, late too, comes after its read.
        InStepCase{"EarlierAnswerDueAfterTheNextWriteIsDropped", false,
                   {Answer(kA, 600ms), Send(), ReadNothing(),
                    Answer(kB, 700ms), Send(), ReadNothing(),
                    Answer(kC), Send(), ReadRow({kC})}},
        // 83 records answer the first write: the row takes 64, 19 stay on the node. Then the UPS sends
        // a report of its own. The next write drops both.
        InStepCase{"RecordsBeyondARowAndAReportTheUpsSendsOnItsOwn", false,
                   {Answer({{0ms, kA}, {0ms, kBeyondTheRow}}), Send(), ReadRow({kA}),
                    Deliver(kOwnReport),
                    Answer(kB), Send(), ReadRow({kB}),
                    ExpectLog(logline::StaleRecordsDiscarded(19 + 5), 1),
                    Answer(kC), Send(), ReadRow({kC})}},
        // Both descriptors get every answer; each write first drops what its own descriptor holds.
        InStepCase{"TwoObjectsOnTheNodeUsedOneAfterTheOther", true,
                   {Answer(kA), Send(0), ReadRow({kA}, 0),
                    Answer(kB), Send(1), ReadRow({kB}, 1),
                    Answer(kC), Send(0), ReadRow({kC}, 0),
                    ExpectLog(logline::StaleRecordsDiscarded(63), 2)}},
        Cascade("OneLateAnswerThenSlowOnes", false),
        Cascade("OneLateAnswerThenSlowOnesOnTwoObjectsInTurn", true),
        // The half row is abandoned once the bound is over; the second write's answer reaches the read
        // after it.
        InStepCase{"WriteDuringAssembly", false,
                   {Answer(kHalfRow), Send(), AwaitLog(logline::RowNotComplete(40, 41)),
                    Answer(kB), Send(), ReadRow({kB}),
                    Answer(kC), Send(), ReadRow({kC})}},
        // The UPS's own reports share the endpoint, and often a read, with the answer: wherever their
        // records come, the row is the answer's records alone, and the next exchange is in step.
        InStepCase{"OwnReportsAloneThenTheAnswer", false,
                   {Answer({{0ms, kStatus}, {30ms, kStatus}, {150ms, kA}}), Send(),
                    AwaitLog(logline::IncorrectUsage(kOtherUsage)), ReadRow({kA}),
                    Answer(kB), Send(), ReadRow({kB})}},
        InStepCase{"OwnReportBeforeTheAnswerInOneRead", false,
                   {Answer(Joined({kStatus, kA})), Send(), ReadRow({kA}),
                    ExpectLog(logline::IncorrectUsage(kOtherUsage), 1),
                    Answer(kB), Send(), ReadRow({kB})}},
        InStepCase{"OwnReportAfterTheAnswerInOneRead", false,
                   {Answer(Joined({kA, kStatus})), Send(), ReadRow({kA}),
                    ExpectLog(logline::IncorrectUsage(kOtherUsage), 0),
                    Answer(kB), Send(), ReadRow({kB})}},
        // 67 records: the first read takes 64 (61 of the answer), the second the rest.
        InStepCase{"OwnReportsAroundAndInsideTheAnswer", false,
                   {Answer(Joined({kStatus, Slice(kA, 0, 30), kStatus, kStatus, Slice(kA, 30, 63), kStatus})),
                    Send(), ReadRow({kA}),
                    Answer(kB), Send(), ReadRow({kB})}},
        // Two reports ahead of the answer: the buffer's room splits the answer into 62 and 1 records.
        InStepCase{"AnswerSplitByTheBuffersRoomBehindOwnReports", false,
                   {Answer(Joined({kStatus, kStatus, kA})), Send(), ReadRow({kA}),
                    Answer(kB), Send(), ReadRow({kB})}},
        // A report comes between the two parts of an answer: the continuation begins with it.
        InStepCase{"OwnReportBetweenTheTwoReadsOfAnAnswer", false,
                   {Answer({{0ms, Slice(kA, 0, 40)}, {60ms, kStatus}, {62ms, Slice(kA, 40, 63)}}), Send(),
                    ReadRow({kA}),
                    Answer(kB), Send(), ReadRow({kB})}},
        // While no write is pending nothing reads the node, and the UPS's reports fill the ring (the
        // kernel's holds at most 2047 records): the write drops them all and gets its own answer.
        InStepCase{"RingFilledWhileNoWriteWasPending", false,
                   {Deliver(Numbered(2047, 0, kOtherUsage)), AwaitDeliveries(1),
                    Answer(Joined({kStatus, kA})), Send(), ReadRow({kA}),
                    ExpectLog(logline::StaleRecordsDiscarded(2047), 1),
                    Answer(kB), Send(), ReadRow({kB})}}),
    [](const auto& anInfo) { return std::string(anInfo.param.name); });

// The pause before each device read lets an answer that arrives in parts a few ms apart be read in one
// read and published whole as one row.
TEST_F(DeviceTest, AnswerInTwoPartsAFewMsApartIsReadInOneReadAndPublishedWhole)
{
    OpenUps();
    const ups::Batch first = Numbered(40, 1), rest = Numbered(23, 41);
    emulator.scriptTimedAnswer(kNode, {{0ms, first}, {3ms, rest}});
    Write({0x30});
    Row row;
    ASSERT_EQ(CopyRow(*ups, row.data(), 64), TRUE) << Dump(log.Lines());
    EXPECT_EQ(row, ExpectedRow({first, rest}, 64));
    EXPECT_EQ(log.Count(logline::EventReceived(63)), 1) << Dump(log.Lines());
    EXPECT_FALSE(log.Contains(logline::RowNotComplete(40, 41))) << Dump(log.Lines());
    EXPECT_TRUE(WaitForPublications(1)) << "the publisher logs once the row is out";
    EXPECT_EQ(Publications(), 1);
    EXPECT_EQ(emulator.readCount(kNode), 1) << "the answer took more than one read";
}

}  // namespace
}  // namespace native
