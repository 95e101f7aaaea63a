// Output reports: what a write logs, what reaches the emulated UPS, and when the listening pass is woken.
#include "DeviceFixture.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace native
{
namespace
{
// The lines that writeMultiByteMessage logs for a message that is sent.
std::vector<std::string> SentLines(const std::vector<BYTE>& aMessage)
{
    // Type 2 is an output report, and 144 is the 0x90 that the emulator's report must carry. With
    // these seven lines, one per byte and the closing one, a single-byte message gives nine.
    std::vector<std::string> lines{logline::kWritingMessage,
                                   logline::WriteTimeout(250),
                                   logline::ReportType(2),
                                   logline::ReportId(144),
                                   logline::FieldIndex(0),
                                   logline::UsageIndex(0),
                                   logline::ValueCount(static_cast<int>(aMessage.size()))};
    for (size_t i = 0; i < aMessage.size(); ++i)
        lines.push_back(logline::Value(static_cast<int>(i), aMessage[i]));
    // Takes the first byte, so aMessage must not be empty.
    lines.push_back(logline::WriteSignalled(aMessage[0]));
    return lines;
}

// The write's own lines: the woken pass logs beside them.
std::vector<std::string> WriteLines(const LogCapture& aLog)
{
    std::vector<std::string> texts = aLog.Texts();
    // The pass logs from another thread, so its line may fall anywhere among the write's or come
    // after the copy; dropping it makes an exact comparison of order possible.
    texts.erase(std::remove(texts.begin(), texts.end(), logline::kPassWakes), texts.end());
    return texts;
}

std::vector<int32_t> AsValues(const std::vector<BYTE>& aMessage)
{
    return std::vector<int32_t>(aMessage.begin(), aMessage.end());
}

std::vector<BYTE> Message(size_t aSize, BYTE aFirst)
{
    std::vector<BYTE> message;
    // Each later byte equals its index, so a lost or swapped one shows: Message(63, 0xFF) gives
    // 0xFF, 1, 2 and so on up to 62.
    for (size_t i = 0; i < aSize; ++i)
        message.push_back(static_cast<BYTE>(i == 0 ? aFirst : i));
    return message;
}

struct SentCase
{
    const char* name;
    std::vector<BYTE> message;
};

class SentMessageTest : public DeviceTest, public ::testing::WithParamInterface<SentCase>
{
};

TEST_P(SentMessageTest, ReachesTheUpsAsOneOutputReport)
{
    OpenUps();
    std::vector<BYTE> message = GetParam().message;
    EXPECT_EQ(WriteMessage(*ups, message.data(), static_cast<BYTE>(message.size())), TRUE);

    EXPECT_EQ(WriteLines(log), SentLines(message));
    // Reads the whole log, so the pass's line, if already there, must be at debug level too.
    for (const LogLine& line : log.Lines())
        EXPECT_EQ(line.level, LOG_DEBUG) << line.text;
    std::vector<ups::OutputReport> reports = emulator.outputReports(kNode);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].reportType, 2u);
    EXPECT_EQ(reports[0].reportId, 0x90u);
    EXPECT_EQ(reports[0].values, AsValues(message)) << "bytes go as unsigned values, 0xFF as 255";
    // OpenUps emptied the log after the pass began to wait, so the line awaited here stems from
    // this write.
    EXPECT_TRUE(log.WaitFor(logline::kPassWakes, 1, kPatience)) << "the write wakes the listening pass";
}

// 63 bytes is the longest message sent here and RefusedMessageTest starts at 64, so the two suites
// together pin the limit.
INSTANTIATE_TEST_SUITE_P(Sizes, SentMessageTest,
                         ::testing::Values(SentCase{"OneByte", {0x0A}}, SentCase{"SixtyThreeBytes", Message(63, 0xFF)},
                                           SentCase{"HighBytes", {0x80, 0xFE, 0xFF}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase
{
    const char* name;
    size_t bufferSize;  // 0: a null pointer
    int size;
};

class RefusedMessageTest : public DeviceTest, public ::testing::WithParamInterface<RefusedCase>
{
};

TEST_P(RefusedMessageTest, IsRefusedWithNothingLoggedOrSent)
{
    OpenUps();
    // The buffer is at least as large as the size claims, except in the null case, so each refusal
    // has a single cause: too long, no bytes, or no pointer.
    std::vector<BYTE> buffer(GetParam().bufferSize, 0x21);
    // data() of an empty vector need not be null, so the null case is made explicit.
    BYTE* message = buffer.empty() ? nullptr : buffer.data();
    EXPECT_EQ(WriteMessage(*ups, message, static_cast<BYTE>(GetParam().size)), FALSE);
    EXPECT_EQ(log.Size(), 0u) << Dump(log.Lines());
    // Both counts at zero show that the refusal comes before the values are handed over, not from
    // a failed request.
    EXPECT_EQ(emulator.ioctlCount(kNode, HIDIOCSUSAGES), 0);
    EXPECT_EQ(emulator.ioctlCount(kNode, HIDIOCSREPORT), 0);
}

INSTANTIATE_TEST_SUITE_P(Messages, RefusedMessageTest,
                         ::testing::Values(RefusedCase{"SixtyFourBytes", 64, 64}, RefusedCase{"LargestSize", 255, 255},
                                           RefusedCase{"Empty", 8, 0}, RefusedCase{"NullPointer", 0, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

class WriteTest : public DeviceTest
{
};

TEST_F(WriteTest, SingleByteCommandLogsItselfFirst)
{
    OpenUps();
    EXPECT_EQ(WriteCommand(*ups, 0x0A), TRUE);
    std::vector<std::string> expected{logline::SingleByteCommand(0x0A)};
    std::vector<std::string> sent = SentLines({0x0A});
    // The command's own line comes first, then just what a one-byte message logs.
    expected.insert(expected.end(), sent.begin(), sent.end());
    EXPECT_EQ(WriteLines(log), expected);
    ASSERT_EQ(emulator.outputReports(kNode).size(), 1u);
    EXPECT_EQ(emulator.outputReports(kNode)[0].values, std::vector<int32_t>{0x0A});
}

TEST_F(WriteTest, EachMessageCarriesOnlyItsOwnBytes)
{
    OpenUps();
    Write({1, 2, 3, 4, 5});
    // The shorter message follows a longer one: bytes left from the first would show as 9, 2, 3,
    // 4, 5.
    Write({9});
    std::vector<ups::OutputReport> reports = emulator.outputReports(kNode);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].values, std::vector<int32_t>{9});
}

TEST_F(WriteTest, ClosedDeviceRefusesEveryWrite)
{
    OpenUps();
    Close(*ups);
    log.Clear();
    BYTE message[3] = {1, 2, 3};
    EXPECT_EQ(WriteMessage(*ups, message, 3), FALSE);
    // SetReport is called directly as well, past writeMultiByteMessage, and must refuse by itself.
    EXPECT_EQ(ups->SetReport(3, message, 250), FALSE);
    EXPECT_EQ(log.Size(), 0u) << Dump(log.Lines());
    // The command logs its line before the write is refused, so one line stays although nothing is
    // sent.
    EXPECT_EQ(WriteCommand(*ups, 0x05), FALSE);
    std::vector<std::string> expected{logline::SingleByteCommand(0x05)};
    EXPECT_EQ(log.Texts(), expected);
    EXPECT_EQ(emulator.outputReports(kNode).size(), 0u);

    UsbUps neverOpened(nullptr, nullptr);
    log.Clear();
    EXPECT_EQ(WriteMessage(neverOpened, message, 1), FALSE);
    EXPECT_EQ(log.Size(), 0u);
}

TEST_F(WriteTest, SetReportRefusesNoBytesSilently)
{
    OpenUps();
    BYTE message[1] = {7};
    // One bad argument at a time: no bytes with a good pointer, then one byte with a null pointer.
    EXPECT_EQ(ups->SetReport(0, message, 250), FALSE);
    EXPECT_EQ(ups->SetReport(1, nullptr, 250), FALSE);
    EXPECT_EQ(log.Size(), 0u);
    // 1234 differs from the 250 that writeMultiByteMessage logs, which shows that the figure comes
    // from the argument.
    EXPECT_EQ(ups->SetReport(1, message, 1234), TRUE);
    EXPECT_EQ(log.Texts().at(0), logline::WriteTimeout(1234)) << "the time-out is only logged";
}

struct KernelRefusalCase
{
    const char* name;
    // Zero lets that request succeed; otherwise the emulated node fails it with this errno.
    int setUsagesErrno, setReportErrno;
};

class KernelRefusalTest : public DeviceTest, public ::testing::WithParamInterface<KernelRefusalCase>
{
};

TEST_P(KernelRefusalTest, FailsWithItsLineAndWakesNoPass)
{
    ups::NodeConfig config;
    config.setUsagesErrno = GetParam().setUsagesErrno;
    config.setReportErrno = GetParam().setReportErrno;
    OpenUps(config);
    BYTE message[2] = {0x31, 0x32};
    EXPECT_EQ(WriteMessage(*ups, message, 2), FALSE);

    std::vector<LogLine> lines = log.Lines();
    ASSERT_FALSE(lines.empty());
    const LogLine& last = lines.back();
    EXPECT_EQ(last.level, LOG_DEBUG);
    // The usages are set before the report is sent, so a failure there must end the write with no
    // HIDIOCSREPORT at all.
    if (GetParam().setUsagesErrno != 0)
    {
        EXPECT_EQ(last.text, logline::SetUsagesFailed(descriptor, std::strerror(GetParam().setUsagesErrno)));
        EXPECT_EQ(emulator.ioctlCount(kNode, HIDIOCSREPORT), 0) << "nothing is sent";
    }
    else
    {
        EXPECT_EQ(last.text, logline::SetReportFailed(std::strerror(GetParam().setReportErrno)));
    }
    EXPECT_EQ(emulator.outputReports(kNode).size(), 0u);
    // What must not happen is given a bounded 100 ms to happen (a woken pass logs within a millisecond).
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(log.Count(logline::kPassWakes), 0) << "a failed write never wakes the listening pass";
}

INSTANTIATE_TEST_SUITE_P(Requests, KernelRefusalTest,
                         ::testing::Values(KernelRefusalCase{"SetUsages", EINVAL, 0},
                                           KernelRefusalCase{"SetReport", 0, EPIPE}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace native
