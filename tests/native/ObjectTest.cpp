// The device object on its own, with no device: construction, the log path, the operations that
// answer empty, the row store before any row, and the calls that need an open device or an
// enumeration made without one.
#include "CapturedStream.h"
#include "Deadline.h"
#include "LibraryLogLines.h"
#include "LogCapture.h"
#include "Probes.h"
#include "UsbUps.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

namespace
{
class ObjectTest : public ::testing::Test
{
protected:
    // The path list is static and shared by the tests of this process, so a path left by one test
    // would otherwise change what the next one finds.
    void SetUp() override { UsbUps::ClearPaths(); }
    LogCapture log;
};

// Nothing in this executable publishes a row, so the store is as the library loaded it.
TEST(RowStoreAtLoad, HoldsSixtyFourZeroBytes)
{
    std::array<BYTE, 64> store;
    // Filled with a nonzero pattern first, so the zeros compared below can only come from the
    // copy.
    store.fill(0xA5);
    UsbUps::CopyRowStore(store.data());
    EXPECT_EQ(store, (std::array<BYTE, 64>{}));
}

TEST_F(ObjectTest, NewObjectIsClosedWithZeroIdsAndLogsTheBannerAtLevelOne)
{
    UsbUps ups("/dev/usb/hiddev0", "KEY-1");
    EXPECT_FALSE(ups.IsDeviceOpen());
    EXPECT_EQ(ups.getVendorID(), 0);
    EXPECT_EQ(ups.getProductID(), 0);
    EXPECT_EQ(ups.getInputReportByteLength(), 64);
    ASSERT_EQ(log.Lines().size(), 1u) << Dump(log.Lines());
    EXPECT_EQ(log.Lines()[0].level, LOG_ERROR);
    EXPECT_EQ(log.Lines()[0].text, logline::kBanner);

    UsbUps second(nullptr, nullptr);
    EXPECT_EQ(log.Count(logline::kBanner), 2) << "every construction logs the banner";
}

TEST_F(ObjectTest, KeepsItsOwnCopiesOfPathAndKey)
{
    char path[] = "/dev/usb/hiddev0";
    char key[] = "SERIAL-42";
    auto ups = std::make_unique<UsbUps>(path, key);
    ASSERT_NE(ups->GetDevicePath(), nullptr);
    ASSERT_NE(ups->GetDeviceKey(), nullptr);
    EXPECT_NE(ups->GetDevicePath(), path);
    EXPECT_NE(ups->GetDeviceKey(), key);

    // The caller's buffers are overwritten while the object lives, so stored pointers would show
    // the new bytes. The "- 1" keeps the terminator: path takes 17 bytes, of which 16 become 'x'.
    std::memset(path, 'x', sizeof path - 1);
    std::memset(key, 'y', sizeof key - 1);
    EXPECT_STREQ(ups->GetDevicePath(), "/dev/usb/hiddev0");
    EXPECT_STREQ(ups->GetDeviceKey(), "SERIAL-42");
}

TEST_F(ObjectTest, NullPathAndKeyStayNull)
{
    // A null argument is kept as null and not turned into an empty string, and path and key are
    // handled independently of each other.
    UsbUps noKey("/some/path", nullptr);
    EXPECT_STREQ(noKey.GetDevicePath(), "/some/path");
    EXPECT_EQ(noKey.GetDeviceKey(), nullptr);

    UsbUps neither(nullptr, nullptr);
    EXPECT_EQ(neither.GetDevicePath(), nullptr);
    EXPECT_EQ(neither.GetDeviceKey(), nullptr);
}

TEST_F(ObjectTest, DestroyingAClosedObjectLogsOnlyThatItIsClosed)
{
    auto ups = std::make_unique<UsbUps>(nullptr, nullptr);
    log.Clear();
    EXPECT_LT(MillisecondsOf([&] { ups.reset(); }), 1000);
    std::vector<std::string> expected{logline::kClosing, logline::kAlreadyClosed};
    EXPECT_EQ(log.Texts(), expected);
}

TEST_F(ObjectTest, CloseTwiceOnAClosedObjectLogsTheSameTwoLinesEachTime)
{
    UsbUps ups(nullptr, nullptr);
    log.Clear();
    Close(ups);
    Close(ups);
    std::vector<std::string> expected{logline::kClosing, logline::kAlreadyClosed, logline::kClosing,
                                      logline::kAlreadyClosed};
    EXPECT_EQ(log.Texts(), expected);
    for (const LogLine& line : log.Lines())
        EXPECT_EQ(line.level, LOG_DEBUG) << line.text;
    EXPECT_FALSE(ups.IsDeviceOpen());
}

TEST_F(ObjectTest, OpenBeforeEnumerationFailsWithoutClosing)
{
    UsbUps ups("/dev/usb/hiddev0", nullptr);
    log.Clear();
    CapturedStream stdoutCapture(stdout);
    BOOL opened = Open(ups);
    std::string out = stdoutCapture.Take();

    EXPECT_EQ(opened, FALSE);
    EXPECT_EQ(out, printed::kUsingSelect);
    EXPECT_FALSE(ups.IsDeviceOpen());
    ASSERT_EQ(log.Lines().size(), 1u) << Dump(log.Lines());
    EXPECT_EQ(log.Lines()[0].text, logline::kNotEnumerated);
    EXPECT_EQ(log.Lines()[0].level, LOG_DEBUG);
}

TEST_F(ObjectTest, PathListOperations)
{
    EXPECT_EQ(UsbUps::GetPath(), nullptr) << "empty list";
    UsbUps::AddPath("/dev/usb/hiddev0");
    UsbUps::AddPath("/dev/usb/other");
    EXPECT_STREQ(UsbUps::GetPath(), "/dev/usb/hiddev0") << "the first entry";
    UsbUps::ClearPaths();
    EXPECT_EQ(UsbUps::GetPath(), nullptr);
}

TEST_F(ObjectTest, EnumerationWithRefusedArgumentsEmptiesThePathListAndLogsNothing)
{
    UPSDiscoveryInfo records[2];
    // The three refused combinations: size 0 with an array, a size without an array, and neither.
    // The cast only supplies a non-null address, and the check on the first record shows that
    // nothing was written through it.
    struct Case
    {
        int size;
        UPSDiscoveryInfo** array;
    } cases[] = {{0, reinterpret_cast<UPSDiscoveryInfo**>(records)}, {5, nullptr}, {0, nullptr}};
    for (const Case& c : cases)
    {
        // Added again for each case, because the call before has emptied the list; without it the
        // null check below would pass by itself from the second case on.
        UsbUps::AddPath("/dev/usb/hiddev0");
        std::memset(records, 0x5A, sizeof records);
        EXPECT_EQ(UsbUps::EnumPowerDevices(c.size, c.array), 0) << "size " << c.size;
        EXPECT_EQ(UsbUps::GetPath(), nullptr) << "size " << c.size;
        EXPECT_EQ(records[0].m_DevicePathInfo[0], 0x5A) << "no record is touched";
    }
    EXPECT_EQ(log.Size(), 0u) << Dump(log.Lines());
}

// ---------------------------------------------------------------------------
// Logging

int theOtherSinkCalls = 0;
// The sink is a plain function pointer and can carry no state, so the calls are counted in a
// namespace-level variable that the test resets first.
void OtherSink(int, const char*)
{
    ++theOtherSinkCalls;
}

TEST_F(ObjectTest, LogDebugWithoutSinkCallsNothing)
{
    // Replaces the sink that the fixture's capture installed, so the capture staying empty shows
    // that the null sink was honoured.
    UsbUps::SetLogFunction(nullptr);
    UsbUps::LogDebug(LOG_ERROR, "nobody listens %d", 1);
    UsbUps ups(nullptr, nullptr);  // the banner goes nowhere either
    EXPECT_EQ(log.Size(), 0u);
}

TEST_F(ObjectTest, LogDebugFormatsLikePrintfAndGoesToTheLatestSinkOnly)
{
    // Covers sign, string, zero-padded hex and character: 0xAB with %04x gives "00ab".
    UsbUps::LogDebug(LOG_INFO, "%d-%s-%04x-%c", -12, "text", 0xAB, 'z');
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].text, "-12-text-00ab-z");

    theOtherSinkCalls = 0;
    UsbUps::SetLogFunction(OtherSink);
    UsbUps::LogDebug(LOG_INFO, "to the other sink");
    // Removes the other sink again, so that it is not called for later messages.
    UsbUps::SetLogFunction(nullptr);
    EXPECT_EQ(theOtherSinkCalls, 1);
    EXPECT_EQ(log.Size(), 1u) << "the replaced sink gets nothing more";
}

TEST_F(ObjectTest, LogDebugCutsLongMessagesTo255Characters)
{
    // A repeating alphabet makes a shifted or damaged copy visible, which a run of equal letters
    // would not. The last character kept is at index 254, and 254 % 26 = 20 gives 'u'.
    std::string longText(300, 'a');
    for (size_t i = 0; i < longText.size(); ++i)
        longText[i] = static_cast<char>('a' + i % 26);
    UsbUps::LogDebug(LOG_DEBUG, "%s", longText.c_str());
    UsbUps::LogDebug(LOG_DEBUG, "%s", longText.substr(0, 255).c_str());
    UsbUps::LogDebug(LOG_DEBUG, "%s", longText.substr(0, 256).c_str());
    // The inputs have 300, 255 and 256 characters and must all arrive as the same 255: the first
    // loses 45, the second passes whole, the third loses one.
    std::vector<std::string> expected(3, longText.substr(0, 255));
    EXPECT_EQ(log.Texts(), expected);
}

// The parameter is the log level handed to LogDebug.
class LogLevelTest : public ::testing::TestWithParam<int>
{
};

TEST_P(LogLevelTest, ArrivesUnchanged)
{
    LogCapture log;
    UsbUps::LogDebug(GetParam(), "level");
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].level, GetParam());
}

// 0, 7 and -1 match none of the four named levels. They must still arrive, since LogDebug neither
// filters nor corrects the level.
INSTANTIATE_TEST_SUITE_P(AnyLevel, LogLevelTest, ::testing::Values(LOG_ERROR, LOG_DEBUG, LOG_WARNING, LOG_INFO, 0, 7, -1));

TEST(LogLevels, HaveTheirValues)
{
    // A sink receives the level as a plain int, so renumbering these constants would change what
    // existing sinks see.
    EXPECT_EQ(LOG_ERROR, 1);
    EXPECT_EQ(LOG_DEBUG, 2);
    EXPECT_EQ(LOG_WARNING, 3);
    EXPECT_EQ(LOG_INFO, 4);
    EXPECT_EQ(kReadRowTimeOut, 400);
    EXPECT_EQ(kDefaultInputReportByteLength, 64);
}

// ---------------------------------------------------------------------------
// Operations that the library does not provide

TEST_F(ObjectTest, DataAccessAnswersEmptyAndLogsNothing)
{
    UsbUps ups("/dev/usb/hiddev0", "key");
    log.Clear();
    // Null, empty, well-formed and meaningless paths get the same answer, so a caller cannot tell
    // from the result whether a path exists.
    const char* paths[] = {nullptr, "", "UPS.PowerSummary.RemainingCapacity", "x"};
    for (const char* path : paths)
    {
        for (INT type : {kTypeString, kTypeValue, kTypeButton, kTypeBitmask, -1, 99})
        {
            EXPECT_EQ(ups.GetData(path, type), nullptr);
            EXPECT_EQ(ups.SetData(path, "100", type), FALSE);
            EXPECT_EQ(ups.SetData(path, nullptr, type), FALSE);
        }
        for (INT endPoint : {kRangeMinVal, kRangeMaxVal, 2, -1})
            EXPECT_EQ(ups.GetDataRange(path, endPoint), nullptr);
    }
    // The whole buffer is compared afterwards, so a refused report must leave each of the 64 bytes
    // as the caller had it.
    std::array<BYTE, 64> report;
    report.fill(0x3C);
    EXPECT_EQ(ups.GetReport(64, report.data()), FALSE);
    EXPECT_EQ(ups.GetReport(0, nullptr), FALSE);
    std::array<BYTE, 64> untouched;
    untouched.fill(0x3C);
    EXPECT_EQ(report, untouched);

    UCHAR receive = 0x11, transmit = 0x22;
    // On FALSE both outputs keep the caller's values. Opening depends on this answer: it logs that
    // it uses defaults and goes on with write ID 0x90 and read ID 0x89.
    EXPECT_EQ(ups.findPolybeamReports(&receive, &transmit), FALSE);
    EXPECT_EQ(receive, 0x11);
    EXPECT_EQ(transmit, 0x22);
    EXPECT_EQ(log.Size(), 0u) << Dump(log.Lines());
}

// ---------------------------------------------------------------------------
// The reader with no row

TEST_F(ObjectTest, ReaderWithTooSmallOrNoBufferReturnsAtOnce)
{
    UsbUps ups(nullptr, nullptr);
    log.Clear();
    std::array<BYTE, 64> buffer;
    buffer.fill(0x77);
    EXPECT_EQ(CopyRow(ups, buffer.data(), 63), FALSE);
    EXPECT_EQ(CopyRow(ups, buffer.data(), 0), FALSE);
    EXPECT_EQ(CopyRow(ups, nullptr, 64), FALSE);
    std::vector<std::string> expected(3, logline::kReadBufferRefused);
    EXPECT_EQ(log.Texts(), expected) << "no wait, so no time-out line";
    EXPECT_EQ(buffer[0], 0x77);
}

// The parameter is the buffer size passed to the reader.
class NoRowReaderTest : public ::testing::TestWithParam<int>
{
};

TEST_P(NoRowReaderTest, WaitsAtLeastTheReadTimeOutAndLeavesTheBufferUntouched)
{
    LogCapture log;
    UsbUps ups(nullptr, nullptr);
    log.Clear();
    std::array<BYTE, 255> buffer;
    buffer.fill(0x77);
    BOOL copied = TRUE;
    long long elapsed = MillisecondsOf([&] { copied = CopyRow(ups, buffer.data(), static_cast<BYTE>(GetParam())); });
    EXPECT_EQ(copied, FALSE);
    EXPECT_GE(elapsed, kReadRowTimeOut - 5);  // clock granularity only
    std::array<BYTE, 255> untouched;
    untouched.fill(0x77);
    EXPECT_EQ(buffer, untouched);
    std::vector<std::string> expected{logline::kReadTimedOut};
    EXPECT_EQ(log.Texts(), expected);
    EXPECT_EQ(log.Lines()[0].level, LOG_DEBUG);
}

// 64 is the smallest size accepted and 255 the largest a BYTE can carry; a size above 64 must not
// change the behaviour.
INSTANTIATE_TEST_SUITE_P(BufferSizes, NoRowReaderTest, ::testing::Values(64, 65, 255));

}  // namespace
