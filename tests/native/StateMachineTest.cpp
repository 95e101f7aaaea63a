// The three state machines of the core on their own, with no device: the session of one object (what
// its writes, its listening pass, its opening and its closing agree on), the turn of the writes on
// one node (idle, sending, owed), with the closes of the node's descriptors, and a listening task's
// life (made, running, stopping, given up on, ended).
#include "CapturedStream.h"
#include "ExchangeSession.h"
#include "HiddevNode.h"
#include "InputReportListeningTask.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Phase = ExchangeSession::Phase;

// One transition or question put to a session, and what it must answer.
struct Step
{
    enum Op
    {
        BeginOpening,
        Adopt,
        StartTask,
        Opened,
        BeginWrite,
        ReadableDescriptor,
        ReadMade,
        ReadMadeGone,
        WriteFoundGone,
        WriteToServe,
        MayPublish,
        MayRead,
        HoldsDescriptor,
        BeginClosing,
        EndClosing
    } op;
    int argument;  // the descriptor, the write or the row's write; unused otherwise
    int expected;  // the answer: a bool as 0/1, a descriptor or a write; unused for WriteFoundGone
};

struct SessionCase
{
    const char* name;
    std::vector<Step> steps;
    Phase phase;           // at the end
    bool holdsDescriptor;  // what the phase says to the device-open check at the end
};

const int kFd = 7;
const int kOtherFd = 9;

std::vector<Step> Opening()
{
    return {{Step::BeginOpening, 0, 1}, {Step::Adopt, kFd, 1}, {Step::StartTask, 0, 1}, {Step::Opened, 0, 1}};
}

std::vector<Step> operator+(std::vector<Step> aFirst, const std::vector<Step>& aThen)
{
    aFirst.insert(aFirst.end(), aThen.begin(), aThen.end());
    return aFirst;
}

const SessionCase kSessionCases[] = {
    {"NewSessionIsClosed", {{Step::BeginWrite, 1, -1}, {Step::ReadableDescriptor, 0, -1}, {Step::EndClosing, 0, -1},
                            {Step::BeginClosing, 0, 0}, {Step::Adopt, kFd, 0}, {Step::StartTask, 0, 0}},
     Phase::Closed, false},
    {"OpeningInTheKernelHoldsNothingAndCannotGoOn",
     {{Step::BeginOpening, 0, 1}, {Step::BeginOpening, 0, 0}, {Step::StartTask, 0, 0}, {Step::Opened, 0, 0},
      {Step::BeginWrite, 1, -1}},
     Phase::OpeningInKernel, false},
    {"AnAdoptedDescriptorIsHeldButTakesNoWrite",
     {{Step::BeginOpening, 0, 1}, {Step::Adopt, kFd, 1}, {Step::Adopt, kOtherFd, 0}, {Step::BeginWrite, 1, -1},
      {Step::ReadableDescriptor, 0, -1}, {Step::Opened, 0, 0}},
     Phase::OpeningAdopted, true},
    {"StartingTheTaskTakesNoWriteYet",
     {{Step::BeginOpening, 0, 1}, {Step::Adopt, kFd, 1}, {Step::StartTask, 0, 1}, {Step::StartTask, 0, 0},
      {Step::BeginWrite, 1, -1}, {Step::ReadableDescriptor, 0, -1}},
     Phase::OpeningStartingTask, true},
    {"OpenTakesWritesAndReads",
     Opening() + std::vector<Step>{{Step::BeginOpening, 0, 0}, {Step::BeginWrite, 3, kFd},
                                   {Step::ReadableDescriptor, 0, kFd}, {Step::MayRead, kFd, 1},
                                   {Step::MayRead, kOtherFd, 0}},
     Phase::Open, true},
    {"APassServesTheLatestWriteOnce",
     Opening() + std::vector<Step>{{Step::WriteToServe, 0, 0}, {Step::BeginWrite, 3, kFd}, {Step::WriteToServe, 0, 3},
                                   {Step::ReadMade, 0, 3}, {Step::WriteToServe, 0, 0}, {Step::BeginWrite, 4, kFd},
                                   {Step::WriteToServe, 0, 4}},
     Phase::Open, true},
    {"OnlyTheLatestWriteIsPublished",
     Opening() + std::vector<Step>{{Step::MayPublish, 0, 0}, {Step::BeginWrite, 3, kFd}, {Step::MayPublish, 3, 1},
                                   {Step::BeginWrite, 4, kFd}, {Step::MayPublish, 3, 0}, {Step::MayPublish, 4, 1}},
     Phase::Open, true},
    {"ADeviceGoneIsReadNoMoreButStillWritten",
     Opening() + std::vector<Step>{{Step::BeginWrite, 3, kFd}, {Step::ReadMadeGone, 0, 3},
                                   {Step::ReadableDescriptor, 0, -1}, {Step::MayRead, kFd, 0},
                                   {Step::BeginWrite, 4, kFd}, {Step::WriteToServe, 0, 0}, {Step::MayPublish, 4, 0}},
     Phase::Gone, true},
    {"AWriteRefusedAsUnpluggedMakesItGoneUnlessAnotherWriteCameSince",
     Opening() + std::vector<Step>{{Step::BeginWrite, 3, kFd}, {Step::BeginWrite, 4, kFd},
                                   {Step::WriteFoundGone, 3, 0}, {Step::ReadableDescriptor, 0, kFd},
                                   {Step::WriteFoundGone, 4, 0}, {Step::ReadableDescriptor, 0, -1},
                                   {Step::BeginWrite, 5, kFd}},
     Phase::Gone, true},
    {"ClosingEndsWritesReadsAndPublication",
     Opening() + std::vector<Step>{{Step::BeginWrite, 3, kFd}, {Step::BeginClosing, 0, 1}, {Step::BeginClosing, 0, 0},
                                   {Step::BeginWrite, 4, -1}, {Step::MayRead, kFd, 0}, {Step::MayPublish, 3, 0},
                                   {Step::WriteToServe, 0, 0}, {Step::Opened, 0, 0}, {Step::BeginOpening, 0, 0}},
     Phase::Closing, false},
    {"EndClosingHandsTheDescriptorBackOnce",
     Opening() + std::vector<Step>{{Step::BeginClosing, 0, 1}, {Step::EndClosing, 0, kFd}, {Step::EndClosing, 0, -1}},
     Phase::Closed, false},
    {"ACloseInTheKernelCancelsTheOpeningWhichStillHandsItsDescriptorBack",
     {{Step::BeginOpening, 0, 1}, {Step::BeginClosing, 0, 1}, {Step::BeginClosing, 0, 0}, {Step::Adopt, kFd, 1},
      {Step::HoldsDescriptor, 0, 0}, {Step::StartTask, 0, 0}, {Step::Opened, 0, 0}, {Step::BeginWrite, 1, -1},
      {Step::EndClosing, 0, kFd}, {Step::EndClosing, 0, -1}},
     Phase::Closed, false},
    {"ACloseAfterTheAdoptionCancelsTheOpening",
     {{Step::BeginOpening, 0, 1}, {Step::Adopt, kFd, 1}, {Step::BeginClosing, 0, 1}, {Step::HoldsDescriptor, 0, 0},
      {Step::StartTask, 0, 0}, {Step::BeginOpening, 0, 0}},
     Phase::OpeningCancelled, false},
    {"AReopenedSessionStartsAfresh",
     Opening() + std::vector<Step>{{Step::BeginWrite, 3, kFd}, {Step::ReadMadeGone, 0, 3}, {Step::BeginWrite, 4, kFd},
                                   {Step::BeginClosing, 0, 1}, {Step::EndClosing, 0, kFd},
                                   {Step::BeginOpening, 0, 1}, {Step::Adopt, kOtherFd, 1}, {Step::StartTask, 0, 1},
                                   {Step::Opened, 0, 1}, {Step::WriteToServe, 0, 0}, {Step::MayPublish, 4, 0},
                                   {Step::ReadableDescriptor, 0, kOtherFd}},
     Phase::Open, true},
};

class SessionTransitions : public ::testing::TestWithParam<SessionCase>
{
};

TEST_P(SessionTransitions, AnswerAndEndAsTheTableSays)
{
    ExchangeSession::PhaseView phase;
    ExchangeSession session(phase);
    const SessionCase& c = GetParam();
    for (size_t i = 0; i < c.steps.size(); ++i)
    {
        const Step& step = c.steps[i];
        int answer = 0;
        switch (step.op)
        {
        case Step::BeginOpening: answer = session.BeginOpening(); break;
        case Step::Adopt: answer = session.Adopt(step.argument); break;
        case Step::StartTask: answer = session.StartTask(); break;
        case Step::Opened: answer = session.Opened(); break;
        case Step::BeginWrite: answer = session.BeginWrite(static_cast<unsigned>(step.argument)); break;
        case Step::ReadableDescriptor: answer = session.ReadableDescriptor(); break;
        case Step::ReadMade: answer = static_cast<int>(session.ReadMade(false)); break;
        case Step::ReadMadeGone: answer = static_cast<int>(session.ReadMade(true)); break;
        case Step::WriteFoundGone: session.WriteFoundDeviceGone(static_cast<unsigned>(step.argument)); continue;
        case Step::WriteToServe: answer = static_cast<int>(session.WriteToServe()); break;
        case Step::MayPublish: answer = session.MayPublish(static_cast<unsigned>(step.argument)); break;
        case Step::MayRead: answer = session.MayRead(step.argument); break;
        case Step::HoldsDescriptor: answer = phase.HoldsDescriptor(); break;
        case Step::BeginClosing: answer = session.BeginClosing(); break;
        case Step::EndClosing: answer = session.EndClosing(); break;
        }
        EXPECT_EQ(answer, step.expected) << "step " << i;
    }
    EXPECT_EQ(session.CurrentPhase(), c.phase);
    EXPECT_EQ(phase.Current(), c.phase) << "the view shows the session's own phase";
    EXPECT_EQ(phase.HoldsDescriptor(), c.holdsDescriptor);
}

INSTANTIATE_TEST_SUITE_P(Table, SessionTransitions, ::testing::ValuesIn(kSessionCases),
                         [](const ::testing::TestParamInfo<SessionCase>& anInfo) { return std::string(anInfo.param.name); });

// ---------------------------------------------------------------------------
// The node's turn

using std::chrono::milliseconds;
using std::chrono::seconds;

// The phase of a writing object's session, as a write hands it to the node: holding its descriptor (as
// an opening that adopted it) until Close, and again after Reopen.
class WriterSession
{
public:
    WriterSession() { Reopen(); }
    void Close() { theSession.BeginClosing(); }
    void Reopen()
    {
        theSession.EndClosing();
        theSession.BeginOpening();
        theSession.Adopt(5);
    }
    const ExchangeSession::PhaseView& Phase() const { return thePhase; }

private:
    ExchangeSession::PhaseView thePhase;
    ExchangeSession theSession{thePhase};
};

// A write's turn without a deadline.
HiddevNode::Ticket BeginSending(HiddevNode& aNode, const WriterSession& aWriter)
{
    bool deadlinePassed = false;
    return aNode.BeginSending(aWriter.Phase(), std::chrono::steady_clock::time_point::max(), &deadlinePassed);
}

// A write's BeginSending on a thread of its own: begun (with its ticket) or still waiting.
class Writer
{
public:
    Writer(HiddevNode& aNode, const WriterSession& aWriter)
        : theTicket(std::async(std::launch::async, [&aNode, &aWriter] { return BeginSending(aNode, aWriter); }))
    {
    }
    // A wrong implementation lets it through at once; a right one never fails this, however slow.
    bool StillWaitingAfterAWhile() { return theTicket.wait_for(milliseconds(150)) == std::future_status::timeout; }
    // The ticket, once it has begun (or ended its wait): 0 when it gave up; -1 when it hung for 5 s.
    long long Outcome()
    {
        if (theTicket.wait_for(seconds(5)) != std::future_status::ready)
            return -1;
        return theTicket.get();
    }

private:
    std::future<HiddevNode::Ticket> theTicket;
};

class NodeTurn : public ::testing::Test
{
protected:
    // A node of its own per test: nodes live for ever, so a fresh path each time.
    HiddevNode& node = HiddevNode::Of(("/node-turn/" + std::to_string(++theCount)).c_str());
    WriterSession writer;
    WriterSession otherWriter;
    static int theCount;
};
int NodeTurn::theCount = 0;

TEST_F(NodeTurn, AnIdleNodeGivesEachWriteANewTicketAtOnce)
{
    const HiddevNode::Ticket first = BeginSending(node, writer);
    EXPECT_NE(first, 0u);
    node.NotSent(first);
    const HiddevNode::Ticket second = BeginSending(node, writer);
    EXPECT_NE(second, 0u);
    EXPECT_NE(second, first);
    node.NotSent(second);
}

// What ends the turn of a first write that began sending, for a second write that waits for it.
struct TurnCase
{
    const char* name;
    bool sent;           // its report went out (Sent), else NotSent
    bool answeredEarly;  // its answer was finished with while still sending
    bool answered;       // its answer was finished with after the report
    bool secondWaitsAfterSending;  // the second write still waits once the first's Sent/NotSent came
};

const TurnCase kTurnCases[] = {
    {"NotSentFreesTheNode", false, false, false, false},
    {"SentLeavesTheAnswerOwed", true, false, false, true},
    {"AnAnswerOfTheSentReportFreesTheNode", true, false, true, false},
    {"AnAnswerFinishedBeforeTheReportReturnedFreesTheNodeWhenItReturns", true, true, false, false},
};

class NodeTurnTable : public NodeTurn, public ::testing::WithParamInterface<TurnCase>
{
};

TEST_P(NodeTurnTable, TheNextWriteWaitsForWhatTheTableSays)
{
    const TurnCase& c = GetParam();
    const HiddevNode::Ticket first = BeginSending(node, writer);
    ASSERT_NE(first, 0u);
    Writer second(node, otherWriter);
    EXPECT_TRUE(second.StillWaitingAfterAWhile()) << "two writes are never in the kernel together";
    if (c.answeredEarly)
    {
        node.Answered(first);
        EXPECT_TRUE(second.StillWaitingAfterAWhile()) << "the first write is still sending";
    }
    if (c.sent)
        node.Sent(first);
    else
        node.NotSent(first);
    if (c.secondWaitsAfterSending)
    {
        EXPECT_TRUE(second.StillWaitingAfterAWhile()) << "the answer is owed";
        node.Answered(first + 1000);  // another write's answer changes nothing
        EXPECT_TRUE(second.StillWaitingAfterAWhile());
    }
    if (c.answered || c.secondWaitsAfterSending)
        node.Answered(first);
    const long long ticket = second.Outcome();
    ASSERT_GT(ticket, 0) << "the second write hung or gave up";
    node.NotSent(static_cast<HiddevNode::Ticket>(ticket));
}

INSTANTIATE_TEST_SUITE_P(Table, NodeTurnTable, ::testing::ValuesIn(kTurnCases),
                         [](const ::testing::TestParamInfo<TurnCase>& anInfo) { return std::string(anInfo.param.name); });

TEST_F(NodeTurn, AnOwedAnswerHoldsTheNextWriteForItsBoundAtMost)
{
    const HiddevNode::Ticket first = BeginSending(node, writer);
    node.Sent(first);
    const auto start = std::chrono::steady_clock::now();
    const HiddevNode::Ticket second = BeginSending(node, otherWriter);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_NE(second, 0u);
    EXPECT_GE(waited, milliseconds(kOwedAnswerBoundMs - 50));
    EXPECT_LT(waited, seconds(5));
    node.NotSent(second);
}

TEST_F(NodeTurn, AWriteWhoseObjectBeginsClosingGivesUpOnceWoken)
{
    const HiddevNode::Ticket first = BeginSending(node, writer);
    node.Sent(first);
    Writer second(node, otherWriter);
    ASSERT_TRUE(second.StillWaitingAfterAWhile());
    otherWriter.Close();
    node.WakeWriters();
    EXPECT_EQ(second.Outcome(), 0) << "a closing object's write begins nothing";
    // The write that gave up took no turn: once the owed answer is finished with, the node is idle.
    node.Answered(first);
    otherWriter.Reopen();
    Writer third(node, otherWriter);
    const long long ticket = third.Outcome();
    ASSERT_GT(ticket, 0);
    node.NotSent(static_cast<HiddevNode::Ticket>(ticket));
}

// The read end of a pipe sees its end once the write end, handed to the node, is closed.
bool ClosedWithin(int aReadEnd, int aMilliseconds)
{
    pollfd end = {aReadEnd, POLLIN | POLLHUP, 0};
    return poll(&end, 1, aMilliseconds) == 1;
}

TEST_F(NodeTurn, ADescriptorClosedWhileAWriteSendsIsClosedWhenTheWriteLeavesTheKernel)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const HiddevNode::Ticket sending = BeginSending(node, writer);
    EXPECT_EQ(node.CloseDescriptor(ends[1]), nullptr) << "left to the write";
    EXPECT_FALSE(ClosedWithin(ends[0], 150));
    node.Sent(sending);
    EXPECT_TRUE(ClosedWithin(ends[0], 5000)) << "the write's end handed the close to a closer";
    close(ends[0]);
    node.Answered(sending);
}

TEST_F(NodeTurn, ADescriptorClosedOnAnIdleNodeIsClosedOnAThreadAndWaitedFor)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    HiddevNode::PendingClose closing = node.CloseDescriptor(ends[1]);
    ASSERT_NE(closing, nullptr);
    EXPECT_TRUE(node.WaitClosed(closing, std::chrono::steady_clock::now() + seconds(5)));
    EXPECT_TRUE(ClosedWithin(ends[0], 0));
    close(ends[0]);
}

// A task's life: a stop before its body begins leaves it stopping; a close that gives up on it hands it
// the descriptor, which it gives back through the node as its body ends, and not before; once ended it
// is ended for every waiter, and takes no descriptor any more. (A body without an object runs no pass.)
TEST(ListeningTaskState, AGivenUpTaskGivesTheDescriptorBackWhenItsBodyEnds)
{
    CapturedStream quiet(stdout);  // the task's lines
    InputReportListeningTask task("InputReportListeningTask", nullptr);
    ASSERT_TRUE(task.CanBeWoken());
    EXPECT_FALSE(task.StopRequested());
    EXPECT_FALSE(task.WaitUntilEnded(0)) << "a task made is not ended";

    EXPECT_TRUE(task.RequestStop());
    EXPECT_TRUE(task.StopRequested());
    pollfd wake = {task.WakeDescriptor(), POLLIN, 0};
    EXPECT_EQ(poll(&wake, 1, 0), 1) << "the wake descriptor is readable once a stop is asked";

    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    HiddevNode& node = HiddevNode::Of("/test/a-given-up-task's-node");
    EXPECT_TRUE(task.GiveUp(&node, ends[1]));
    EXPECT_FALSE(ClosedWithin(ends[0], 100)) << "given back before the body ended";
    EXPECT_TRUE(task.StopRequested()) << "given up on, it is still told to stop";

    std::thread body([&] { task.runTask(); });
    EXPECT_TRUE(task.WaitUntilEnded(5000));
    body.join();
    EXPECT_TRUE(ClosedWithin(ends[0], 5000)) << "not given back as the body ended";
    EXPECT_TRUE(task.WaitUntilEnded(0)) << "ended for every later waiter too";

    int other[2];
    ASSERT_EQ(pipe(other), 0);
    EXPECT_FALSE(task.GiveUp(&node, other[1])) << "an ended task takes no descriptor: the caller closes it";
    close(other[1]);
    close(other[0]);
    close(ends[0]);
}

}  // namespace
