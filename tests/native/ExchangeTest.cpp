// One exchange end to end: a write, the UPS's answer as event records, the row assembled, published
// and handed to a reader.
#include "DeviceFixture.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

namespace native
{
namespace
{
class ExchangeTest : public DeviceTest
{
protected:
    // Publishes a row of 63 bytes aFill into the store, so that a later row that publishes fewer
    // bytes than the whole store would show it.
    void FillStore(BYTE aFill)
    {
        emulator.scriptAnswer(kNode, {ups::rowBatch(std::vector<uint8_t>(64, aFill))});
        log.Clear();
        Write({0x01});
        ASSERT_TRUE(WaitForPublications(1));
        ASSERT_TRUE(log.WaitFor(logline::kPassWaits, 1, kPatience)) << "the next pass waits";
        Row row;
        ASSERT_EQ(CopyRow(*ups, row.data(), 64), TRUE);
        log.Clear();
    }

    // The row of a publication that has already happened: a reader takes it at once.
    Row ReadPublishedRow()
    {
        Row row;
        row.fill(0xEE);
        EXPECT_EQ(CopyRow(*ups, row.data(), 64), TRUE);
        return row;
    }

    // True once publication number aCount has happened and the pass after it waits for a write.
    // The publisher logs once it has signalled; the next pass's first line comes after that.
    bool WaitForSignalledPublications(int aCount)
    {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        do
        {
            int published = 0;
            for (const LogLine& line : log.Lines())
            {
                if (line.text == logline::kRowPublished)
                    ++published;
                else if (published == aCount && line.text == logline::kPassWaits)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    // A reader that waits on another thread.
    std::future<std::pair<BOOL, Row>> StartReader()
    {
        return std::async(std::launch::async, [this] {
            Row row;
            row.fill(0xEE);
            BOOL copied = CopyRow(*ups, row.data(), 64);
            return std::make_pair(copied, row);
        });
    }
};

TEST_F(ExchangeTest, AnswerOf63RecordsIsPublishedWholeBehindTheReportID)
{
    OpenUps();
    FillStore(0x55);
    const ups::Batch answer = Numbered(63, 1);
    emulator.scriptAnswer(kNode, {answer});
    Write({0x10});
    ASSERT_TRUE(WaitForPublications(1)) << Dump(log.Lines());

    EXPECT_EQ(ReadPublishedRow(), ExpectedRow({answer}, 64)) << "the 63rd data byte is published too";
    std::vector<std::string> pass{logline::EventReceived(63), logline::BytesAssembled(63, 64),
                                  logline::RowComplete(63), logline::kRowPublished};
    for (const std::string& line : pass)
        EXPECT_EQ(log.Count(line), 1) << line << "\n" << Dump(log.Lines());
    EXPECT_EQ(log.Count(logline::DeviceReady(1)), 1);
    EXPECT_EQ(log.Count(logline::BytesRead(63, descriptor)), 1);
    EXPECT_EQ(log.Count(logline::FirstRecord(0xff86, 0x00fd)), 1);
}

// Two objects on two nodes: the shared row store holds the row published last, whoever published it, and
// each object's own row is the one its own node answered.
TEST_F(ExchangeTest, AnObjectsOwnRowIsItsNodesAnswerThoughAnotherNodesRowReachedTheStoreAfterIt)
{
    ups::NodeConfig second;
    second.name = "hiddev1";
    emulator.addNode({});
    emulator.addNode(second);
    ups = std::make_unique<UsbUps>(nullptr, nullptr);
    auto other = std::make_unique<UsbUps>(nullptr, nullptr);
    {
        CapturedStream stdoutCapture(stdout);
        ASSERT_EQ(ups->OpenDeviceAt("/dev/usb/hiddev0"), TRUE);
        ASSERT_EQ(other->OpenDeviceAt("/dev/usb/hiddev1"), TRUE);
        stdoutCapture.Take();
    }
    ASSERT_TRUE(log.WaitFor(logline::kPassWaits, 2, kPatience));
    log.Clear();
    emulator.scriptAnswer(kNode, {ups::rowBatch(std::vector<uint8_t>(63, 0xA1))});
    emulator.scriptAnswer("hiddev1", {ups::rowBatch(std::vector<uint8_t>(63, 0xB2))});

    Write({0x01});
    ASSERT_TRUE(WaitForPublications(1));
    BYTE message = 0x02;
    ASSERT_EQ(other->writeMultiByteMessage(&message, 1), TRUE);
    ASSERT_TRUE(WaitForPublications(2));

    auto dataIs = [](const Row& aRow, BYTE aFill) {
        return std::all_of(aRow.begin() + 1, aRow.end(), [aFill](BYTE b) { return b == aFill; });
    };
    Row own;
    ASSERT_EQ(ups->copyOwnRow(own.data(), 64), TRUE);
    EXPECT_TRUE(dataIs(own, 0xA1)) << ::testing::PrintToString(own);
    EXPECT_TRUE(dataIs(StoreNow(), 0xB2)) << "the shared store holds the row published last";
    Row others;
    ASSERT_EQ(other->copyOwnRow(others.data(), 64), TRUE);
    EXPECT_TRUE(dataIs(others, 0xB2)) << ::testing::PrintToString(others);
    EXPECT_EQ(own[0], others[0]) << "both rows begin with the read report ID";
    Row none;
    EXPECT_EQ(ups->copyOwnRow(none.data(), 64), FALSE) << "a second read of one row";
    // An object is destroyed only once no other is open (its destructor waits for the whole task pool).
    Within("closing both objects", [&] {
        ups->CloseDevice();
        other.reset();
    });
}

TEST_F(ExchangeTest, ReaderWaitingForTheAnswerIsWoken)
{
    OpenUps();
    const ups::Batch answer = Numbered(63, 100);
    emulator.scriptAnswer(kNode, {answer}, 30ms);
    Write({0x11});
    Row row;
    EXPECT_EQ(CopyRow(*ups, row.data(), 64), TRUE);
    EXPECT_EQ(row, ExpectedRow({answer}, 64));
}

TEST_F(ExchangeTest, AnswerOf64RecordsHasNoRoomForItsLastByte)
{
    OpenUps();
    const ups::Batch answer = Numbered(64, 7);
    emulator.scriptAnswer(kNode, {answer});
    Write({0x12});
    ASSERT_TRUE(WaitForPublications(1));
    EXPECT_EQ(ReadPublishedRow(), ExpectedRow({answer}, 64));
    EXPECT_TRUE(log.Contains(logline::RowComplete(64))) << Dump(log.Lines());
}

// The rest of an answer arrives after the pass has read its first part: a read of its own, the
// continuation (records that wait together are one read of the kernel's).
TEST_F(ExchangeTest, RowCompletedByAContinuationCarriesAll63DataBytes)
{
    OpenUps();
    FillStore(0x55);
    const ups::Batch first = Numbered(40, 1), rest = Numbered(23, 41);
    emulator.scriptAnswer(kNode, {first});
    Write({0x13});
    ASSERT_TRUE(log.WaitFor(logline::RowNotComplete(40, 41), 1, kPatience)) << Dump(log.Lines());
    emulator.deliver(kNode, rest);
    ASSERT_TRUE(WaitForPublications(1)) << Dump(log.Lines());
    EXPECT_EQ(ReadPublishedRow(), ExpectedRow({first, rest}, 64));
    for (const std::string& line : {logline::RowNotComplete(40, 41), logline::ReadMoreData(23, 41),
                                    logline::BytesAssembled(23, 64), logline::RowComplete(63)})
        EXPECT_TRUE(log.Contains(line)) << line << "\n" << Dump(log.Lines());
}

TEST_F(ExchangeTest, ContinuationPastTheRowAbandonsItAndWakesNoReader)
{
    OpenUps();
    FillStore(0x55);
    const Row storeBefore = StoreNow();
    emulator.scriptAnswer(kNode, {Numbered(40, 1)});
    auto reader = StartReader();
    Write({0x14});
    ASSERT_TRUE(log.WaitFor(logline::RowNotComplete(40, 41), 1, kPatience)) << Dump(log.Lines());
    emulator.deliver(kNode, Numbered(30, 41));
    ASSERT_TRUE(log.WaitFor(logline::ReadMoreData(30, 41), 1, kPatience)) << Dump(log.Lines());
    auto [copied, row] = reader.get();
    EXPECT_EQ(copied, FALSE) << "no reader is woken";
    EXPECT_EQ(row[0], 0xEE) << "its buffer is untouched";
    ASSERT_TRUE(log.WaitFor(logline::kPassWaits, 1, kPatience)) << "the next pass waits for a write";
    EXPECT_EQ(Publications(), 0);
    EXPECT_EQ(StoreNow(), storeBefore);
}

TEST_F(ExchangeTest, ContinuationOfAnotherUsageIsDroppedAndReadingGoesOn)
{
    OpenUps();
    const ups::Batch first = Numbered(40, 1), rest = Numbered(23, 41);
    emulator.scriptAnswer(kNode, {first});
    Write({0x15});
    ASSERT_TRUE(log.WaitFor(logline::RowNotComplete(40, 41), 1, kPatience)) << Dump(log.Lines());
    emulator.deliver(kNode, Numbered(5, 200, kOtherUsage));
    ASSERT_TRUE(log.WaitFor(logline::ReadMoreData(0, 41), 1, kPatience)) << Dump(log.Lines());
    emulator.deliver(kNode, rest);
    ASSERT_TRUE(WaitForPublications(1)) << Dump(log.Lines());
    EXPECT_EQ(ReadPublishedRow(), ExpectedRow({first, rest}, 64));
    EXPECT_EQ(log.LevelOf(logline::IncorrectUsage(kOtherUsage)), LOG_ERROR) << Dump(log.Lines());
    EXPECT_TRUE(log.Contains(logline::ReadMoreData(23, 41))) << "SP is kept";
}

TEST_F(ExchangeTest, ContinuationThatFailsIsRetried)
{
    OpenUps();
    const ups::Batch first = Numbered(40, 1), rest = Numbered(23, 41);
    emulator.scriptAnswer(kNode, {first});
    Write({0x16});
    ASSERT_TRUE(log.WaitFor(logline::RowNotComplete(40, 41), 1, kPatience));
    emulator.failReads(kNode, EINTR, 1);  // a failure that leaves the device there
    emulator.deliver(kNode, rest);
    ASSERT_TRUE(WaitForPublications(1)) << Dump(log.Lines());
    EXPECT_EQ(ReadPublishedRow(), ExpectedRow({first, rest}, 64));
    EXPECT_EQ(log.LevelOf(logline::kReadFailed), LOG_ERROR);
    EXPECT_EQ(log.LevelOf(std::strerror(EINTR)), LOG_ERROR);
}

// A read that yields no record exists only with one batch per read (a kernel read never answers 0
// bytes to a buffer with room): about that read, so on a node with batchReads.
TEST_F(ExchangeTest, ContinuationOfNoRecordsChangesNothing)
{
    ups::NodeConfig batched;
    batched.batchReads = true;
    OpenUps(batched);
    const ups::Batch first = Numbered(40, 1), rest = Numbered(23, 41);
    emulator.scriptAnswer(kNode, {first, ups::Batch{}, rest});
    Write({0x17});
    ASSERT_TRUE(WaitForPublications(1)) << Dump(log.Lines());
    EXPECT_EQ(ReadPublishedRow(), ExpectedRow({first, rest}, 64));
}

// Every record of a read is checked: a record of another usage never reaches the row, wherever it is.
TEST_F(ExchangeTest, RecordsOfAnotherUsageNeverReachTheRow)
{
    OpenUps();
    ups::Batch mixed = Numbered(63, 30, kOtherUsage);
    mixed[0].usage = kRowUsage;
    const ups::Batch rest = Numbered(62, 31);
    emulator.scriptAnswer(kNode, {mixed});
    Write({0x18});
    ASSERT_TRUE(log.WaitFor(logline::RowNotComplete(1, 2), 1, kPatience)) << Dump(log.Lines());
    emulator.deliver(kNode, rest);
    ASSERT_TRUE(WaitForPublications(1)) << Dump(log.Lines());
    EXPECT_EQ(ReadPublishedRow(), ExpectedRow({Numbered(1, 30), rest}, 64));
    EXPECT_FALSE(log.Contains(logline::kIncorrectUsagePrefix)) << "the read begins with the row usage";
}

struct NotTheAnswerCase
{
    const char* name;
    std::vector<ups::Batch> answer;
    int failFirstReads;  // the first reads after the write fail with EINTR
    std::vector<std::pair<int, std::string>> lines;  // logged, among others
    bool batchReads = false;  // a read of no records: only one batch per read makes one
};

class FirstReadTest : public ExchangeTest, public ::testing::WithParamInterface<NotTheAnswerCase>
{
};

// Records of another usage, none, or a read that fails while the device stays: not the answer, which
// is still owed. The pass goes on waiting for it, and publishes it when it comes.
TEST_P(FirstReadTest, ThatIsNotTheAnswerLeavesThePassWaitingForIt)
{
    ups::NodeConfig config;
    config.batchReads = GetParam().batchReads;
    OpenUps(config);
    if (!GetParam().answer.empty())
        emulator.scriptAnswer(kNode, GetParam().answer);
    Write({0x19});
    // Armed once the write has looked at what the node holds, so that the pass meets the failures.
    if (GetParam().failFirstReads > 0)
        emulator.failReads(kNode, EINTR, GetParam().failFirstReads);
    ASSERT_TRUE(log.WaitFor(logline::EventReceived(0), 1, kPatience)) << Dump(log.Lines());
    for (const auto& line : GetParam().lines)
        EXPECT_EQ(log.LevelOf(line.second), line.first) << line.second << "\n" << Dump(log.Lines());

    const ups::Batch answer = Numbered(63, 1);
    emulator.deliver(kNode, answer);
    Row row;
    ASSERT_EQ(CopyRow(*ups, row.data(), 64), TRUE) << Dump(log.Lines());
    EXPECT_EQ(row, ExpectedRow({answer}, 64));
    EXPECT_TRUE(WaitForPublications(1)) << "the publisher logs once the row is out";
    EXPECT_EQ(Publications(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, FirstReadTest,
    ::testing::Values(NotTheAnswerCase{"OtherUsage", {Numbered(63, 1, kOtherUsage)}, 0, {{LOG_ERROR, logline::IncorrectUsage(kOtherUsage)}}},
                      NotTheAnswerCase{"NoRecords", {ups::Batch{}}, 0, {}, true},
                      NotTheAnswerCase{"ReadFails", {}, 1, {{LOG_ERROR, logline::kReadFailed}, {LOG_ERROR, std::strerror(EINTR)}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExchangeTest, FailedWaitForTheDeviceEndsThePassWithoutARow)
{
    OpenUps();
    const Row storeBefore = StoreNow();
    // The first failure meets the write's look at what the node still holds (nothing to
    // discard then), the second the pass's wait for the answer.
    emulator.failSelect(kNode, EINTR, 2);
    Write({0x1A});
    ASSERT_TRUE(log.WaitFor(logline::EventReceived(-1), 1, kPatience)) << Dump(log.Lines());
    EXPECT_EQ(log.LevelOf(logline::DeviceWaitFailed(-1)), LOG_DEBUG) << Dump(log.Lines());
    EXPECT_EQ(log.LevelOf(std::strerror(EINTR)), LOG_DEBUG);
    Row row;
    EXPECT_EQ(CopyRow(*ups, row.data(), 64), FALSE) << "no row comes";
    EXPECT_EQ(Publications(), 0);
    EXPECT_EQ(StoreNow(), storeBefore);
}

TEST_F(ExchangeTest, TwoRowsBeforeAReaderGiveTheLaterOneOnce)
{
    OpenUps();
    const ups::Batch earlier = Numbered(63, 1), later = Numbered(63, 150);
    emulator.scriptAnswer(kNode, {earlier});
    emulator.scriptAnswer(kNode, {later});
    Write({0x20});
    ASSERT_TRUE(WaitForPublications(1));
    Write({0x21});
    ASSERT_TRUE(WaitForSignalledPublications(2)) << Dump(log.Lines());

    EXPECT_EQ(ReadPublishedRow(), ExpectedRow({later}, 64));
    Row row;
    row.fill(0xEE);
    EXPECT_EQ(CopyRow(*ups, row.data(), 64), FALSE) << "two publications signal once";
    EXPECT_EQ(row[0], 0xEE);
}

TEST_F(ExchangeTest, OnePublicationWakesOneOfTwoWaitingReaders)
{
    OpenUps();
    emulator.scriptAnswer(kNode, {Numbered(63, 1)}, 50ms);
    auto first = StartReader();
    auto second = StartReader();
    Write({0x22});
    int woken = (first.get().first == TRUE) + (second.get().first == TRUE);
    EXPECT_EQ(woken, 1);
}

TEST_F(ExchangeTest, WriteDuringAssemblyIsAnsweredByTheReadAfterIt)
{
    OpenUps();
    const ups::Batch first = Numbered(40, 1), second = Numbered(63, 120), next = Numbered(63, 90);
    emulator.scriptAnswer(kNode, {first});   // half a row
    emulator.scriptAnswer(kNode, {second});  // the answer to the write made during assembly
    emulator.scriptAnswer(kNode, {next});
    Write({0x23});
    ASSERT_TRUE(log.WaitFor(logline::RowNotComplete(40, 41), 1, kPatience));
    Write({0x24});
    auto reader = StartReader();
    auto got = reader.get();
    ASSERT_EQ(got.first, TRUE) << Dump(log.Lines());
    EXPECT_EQ(got.second, ExpectedRow({second}, 64)) << "the half row was abandoned, the new answer read whole";
    EXPECT_TRUE(WaitForPublications(1)) << "the publisher logs once the row is out";
    EXPECT_EQ(Publications(), 1);

    // The pass that read the half row served the second write too: no pass reads again for it.
    ASSERT_TRUE(log.WaitFor(logline::kPassWaits, 1, kPatience));
    // What must not happen is given a bounded 100 ms to happen (a woken pass logs within a millisecond).
    const int reads = emulator.readCount(kNode);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(emulator.readCount(kNode), reads) << "a pass read again without a further write";
    EXPECT_EQ(log.Count(logline::EventReceived(40)), 1) << Dump(log.Lines());
    EXPECT_EQ(log.Count(logline::ReadMoreData(63, 41)), 1) << Dump(log.Lines());

    Write({0x25});
    ASSERT_TRUE(WaitForPublications(2)) << Dump(log.Lines());
    EXPECT_EQ(ReadPublishedRow(), ExpectedRow({next}, 64));
}

// ---------------------------------------------------------------------------
// Closing while a pass is in progress

TEST_F(ExchangeTest, CloseDuringAContinuationPublishesNothing)
{
    OpenUps();
    const Row storeBefore = StoreNow();
    emulator.scriptAnswer(kNode, {Numbered(40, 1)});
    Write({0x30});
    ASSERT_TRUE(log.WaitFor(logline::RowNotComplete(40, 41), 1, kPatience));
    auto reader = StartReader();
    EXPECT_LT(MillisecondsOf([&] { Close(*ups); }), kPromptlyMs);
    emulator.deliver(kNode, Numbered(23, 41));  // too late: nobody reads it any more

    EXPECT_EQ(reader.get().first, FALSE) << "no reader is woken";
    EXPECT_EQ(Publications(), 0);
    EXPECT_EQ(StoreNow(), storeBefore);
    EXPECT_EQ(emulator.openCount(kNode), 0);
}

TEST_F(ExchangeTest, CloseWhileThePassWaitsForTheDeviceIsPrompt)
{
    OpenUps();
    Write({0x31});  // no answer: the pass waits on the node
    ASSERT_TRUE(emulator.waitForPollers(kNode, 1, kPatience)) << "the pass waits for the device";
    EXPECT_LT(MillisecondsOf([&] { Close(*ups); }), kPromptlyMs);
    EXPECT_EQ(emulator.readCount(kNode), 0);
    EXPECT_EQ(Publications(), 0);
    EXPECT_EQ(emulator.openCount(kNode), 0);
}

// An unplugged node stays readable for ever and every read fails: the pass stops reading at once,
// says so once, and the object stays open until the host closes it; a replugged UPS opens again.
TEST_F(ExchangeTest, UnplugWhileARowIsHalfReadEndsReadingUntilTheHostCloses)
{
    OpenUps();
    emulator.scriptAnswer(kNode, {Numbered(40, 1)});
    Write({0x32});
    ASSERT_TRUE(log.WaitFor(logline::RowNotComplete(40, 41), 1, kPatience));
    const int readsBefore = emulator.readCount(kNode);
    emulator.unplug(kNode);
    ASSERT_TRUE(log.WaitFor(logline::kDeviceGone, 1, kPatience)) << Dump(log.Lines());
    EXPECT_EQ(log.LevelOf(logline::kDeviceGone), LOG_ERROR);
    EXPECT_EQ(log.LevelOf(logline::kReadFailed), LOG_ERROR);
    EXPECT_EQ(log.LevelOf(std::strerror(EIO)), LOG_ERROR);
    EXPECT_TRUE(ups->IsDeviceOpen()) << "open until the host closes it";
    BYTE message = 0x33;
    EXPECT_EQ(WriteMessage(*ups, &message, 1), FALSE) << "a write fails";

    // What must not happen is given a bounded second to happen (a spinning pass read 100 times a second).
    std::this_thread::sleep_for(1000ms);
    EXPECT_LE(emulator.readCount(kNode) - readsBefore, 3) << Dump(log.Lines());
    EXPECT_EQ(log.Count(logline::kDeviceGone), 1);
    EXPECT_EQ(log.Count(logline::kReadFailed), 1);
    EXPECT_LT(MillisecondsOf([&] { Close(*ups); }), kPromptlyMs);
    EXPECT_EQ(Publications(), 0);

    // Replugged: the kernel gives the UPS a node again, and an opening and an exchange work there.
    ups::NodeConfig replugged;
    replugged.name = "hiddev1";
    emulator.addNode(replugged);
    UsbUps::ClearPaths();
    UsbUps::AddPath("/dev/usb/hiddev1");
    CapturedStream quiet(stdout);
    ASSERT_EQ(Open(*ups), TRUE) << Dump(log.Lines());
    quiet.Take();
    const ups::Batch answer = Numbered(63, 5);
    emulator.scriptAnswer("hiddev1", {answer});
    Write({0x34});
    Row row;
    ASSERT_EQ(CopyRow(*ups, row.data(), 64), TRUE) << Dump(log.Lines());
    EXPECT_EQ(row, ExpectedRow({answer}, 64));
}

// A write that the kernel refuses with ENODEV (the descriptor of an unplugged device) marks the
// device gone; other refusals do not. A replug is a new USB device: the next opening reads a new
// device number, and the mark is gone with the old session.
TEST_F(ExchangeTest, AWriteRefusedAsUnpluggedMarksTheDeviceGoneUntilTheNextOpening)
{
    OpenUps();
    const UsbAddress first = ups->getUsbAddress();
    EXPECT_EQ(first.bus, 1);
    EXPECT_GE(first.device, 2);
    EXPECT_EQ(first.interface, 0);
    EXPECT_EQ(ups->IsDeviceGone(), FALSE);

    emulator.unplug(kNode);
    BYTE message = 0x35;
    EXPECT_EQ(WriteMessage(*ups, &message, 1), FALSE);
    EXPECT_EQ(ups->IsDeviceGone(), TRUE) << Dump(log.Lines());
    Close(*ups);
    EXPECT_EQ(ups->IsDeviceGone(), FALSE) << "closed: no session to be gone";

    emulator.removeNode(kNode);
    emulator.replug(kNode);
    CapturedStream quiet(stdout);
    ASSERT_EQ(Open(*ups), TRUE) << Dump(log.Lines());
    quiet.Take();
    const UsbAddress second = ups->getUsbAddress();
    EXPECT_EQ(second.bus, first.bus);
    EXPECT_NE(second.device, first.device) << "a replug is a new device";
    EXPECT_EQ(ups->IsDeviceGone(), FALSE);
    const ups::Batch answer = Numbered(63, 7);
    emulator.scriptAnswer(kNode, {answer});
    Write({0x36});
    Row row;
    ASSERT_EQ(CopyRow(*ups, row.data(), 64), TRUE) << Dump(log.Lines());
    EXPECT_EQ(row, ExpectedRow({answer}, 64));
}

class RefusedWriteTest : public DeviceTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(RefusedWriteTest, AWriteRefusedForAnotherReasonLeavesTheDeviceThere)
{
    ups::NodeConfig config;
    config.setReportErrno = GetParam();
    OpenUps(config);
    BYTE message = 0x37;
    EXPECT_EQ(WriteMessage(*ups, &message, 1), FALSE);
    EXPECT_EQ(ups->IsDeviceGone(), FALSE) << std::strerror(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Errors, RefusedWriteTest, ::testing::Values(EIO, EINVAL, EPIPE, ETIMEDOUT));

// ---------------------------------------------------------------------------
// Two objects at once

TEST_F(ExchangeTest, TwoObjectsExchangingAtOnceNeverSeeATornRow)
{
    OpenUps();
    UsbUps other(nullptr, nullptr);
    CapturedStream stdoutCapture(stdout);
    ASSERT_EQ(Open(other), TRUE);
    ASSERT_TRUE(log.WaitFor(logline::kPassWaits, 1, kPatience));
    stdoutCapture.Take();
    // Every answer is 63 copies of the message's first byte.
    emulator.setAutoAnswer(kNode, [](const ups::OutputReport& report) {
        return std::vector<ups::Batch>{ups::rowBatch(std::vector<uint8_t>(63, static_cast<uint8_t>(report.values.at(0))))};
    });

    std::atomic<int> torn{0};
    // The library stages every message in one buffer, so the host writes from one thread at a time;
    // publishing and reading rows of the two objects still overlap.
    std::mutex writeLock;
    auto exchange = [&](UsbUps& object, BYTE firstTag) {
        int copied = 0;
        for (int i = 0; i < 60; ++i)
        {
            BYTE tag = static_cast<BYTE>(firstTag + i % 100);
            {
                std::lock_guard<std::mutex> lock(writeLock);
                if (!WriteMessage(object, &tag, 1))
                    continue;
            }
            Row row;
            if (!CopyRow(object, row.data(), 64))
                continue;
            ++copied;
            bool whole = row[0] == kReadReportID;
            for (int b = 2; b < 64; ++b)
                whole = whole && row[b] == row[1];
            if (!whole)
                ++torn;
        }
        return copied;
    };
    auto first = std::async(std::launch::async, exchange, std::ref(*ups), BYTE{0x01});
    auto second = std::async(std::launch::async, exchange, std::ref(other), BYTE{0x81});
    EXPECT_GT(first.get(), 0);
    EXPECT_GT(second.get(), 0);
    EXPECT_EQ(torn.load(), 0) << "every row read is one published row";
    Close(other);
    Close(*ups);
}

}  // namespace
}  // namespace native
