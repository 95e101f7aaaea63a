// Assembling a row from the reads that answer one write, and the publisher's check of its arguments.
#include "LibraryLogLines.h"
#include "LogCapture.h"
#include "RowAssembly.h"
#include "UsbUps.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace
{
// The assembly buffer is one byte longer than this, because byte 0 holds the report ID and the
// data starts at byte 1.
const int L = 64;
const BYTE kReadReportID = 0x89;
// Differs from both the 0 that Clear writes and the 0xEE that fills the buffer beforehand, so a
// stray write of either is noticed.
const BYTE kCanary = 0xCC;

// Records whose values carry data bytes first, first + 1, ... (with some high bits set, which the
// assembly drops).
std::vector<hiddev_event> Records(ssize_t aCount, int aFirst)
{
    std::vector<hiddev_event> records;
    // Each value has bits set above its low byte. With aFirst = 100 the first value is 0x7F64, of
    // which only 0x64 = 100 may reach the row.
    for (ssize_t i = 0; i < aCount; ++i)
        records.push_back(hiddev_event{0xFF8600FD, static_cast<__s32>(0x7F00 | ((aFirst + i) & 0xFF))});
    return records;
}

struct AssemblyCase
{
    const char* name;
    std::vector<ssize_t> reads;  // the first read, then continuations; negative: a failed read
    bool started;                // the first read starts a row
    bool abandoned;              // a continuation abandons it
    bool complete;
    // Starts at 1 behind the report ID and grows by one for each data byte, so 40 bytes leave it
    // at 41.
    int position;       // SP after the last read
    // Looked at only for complete rows; the others carry 0 as a filler.
    int publishLength;  // bytes that a complete row publishes
};

class RowAssemblyTest : public ::testing::TestWithParam<AssemblyCase>
{
};

TEST_P(RowAssemblyTest, BuildsTheRowBehindTheReportID)
{
    const AssemblyCase& c = GetParam();
    // One canary byte behind the L + 1 bytes of the assembly buffer.
    std::array<BYTE, L + 2> buffer;
    // A nonzero fill, so that the check after Clear cannot pass on memory that happened to be
    // zero.
    buffer.fill(0xEE);
    buffer[L + 1] = kCanary;
    RowAssembly row(buffer.data(), L);
    row.Clear();
    for (int i = 0; i <= L; ++i)
        ASSERT_EQ(buffer[i], 0) << "Clear zeroes the whole buffer, byte " << i;
    EXPECT_EQ(buffer[L + 1], kCanary);

    std::vector<BYTE> expectedData;  // every data byte assembled, in order
    int next = 1;
    bool started = false, abandoned = false;
    for (size_t r = 0; r < c.reads.size(); ++r)
    {
        ssize_t count = c.reads[r];
        // A failed read has no records, so the list is built for 0 of them, while the negative
        // count itself still goes to the assembly below.
        std::vector<hiddev_event> records = Records(count > 0 ? count : 0, next);
        bool accepted = r == 0 ? row.Start(kReadReportID, records.data(), count)
                               : row.Continue(records.data(), count);
        if (r == 0)
            started = accepted;
        else if (!accepted)
            abandoned = true;
        // A refused read ends the row. Its bytes are not added to the expected data, so the checks
        // below cover what was accepted before it.
        if (!accepted)
            break;
        for (ssize_t i = 0; i < count; ++i)
            expectedData.push_back(static_cast<BYTE>((next + i) & 0xFF));
        // The numbering runs on across reads: after 40 bytes the next read starts at 41, so a gap,
        // a repeat or a wrong order shows.
        next += static_cast<int>(count > 0 ? count : 0);
    }
    EXPECT_EQ(started, c.started);
    EXPECT_EQ(abandoned, c.abandoned);
    EXPECT_EQ(buffer[L + 1], kCanary) << "nothing is written behind the buffer";
    // Position and contents are not checked after a refused first read, so the zeros in those
    // table rows assert nothing.
    if (!c.started)
        return;

    EXPECT_EQ(row.IsComplete(), c.complete);
    EXPECT_EQ(row.Position(), c.position);
    EXPECT_EQ(buffer[0], kReadReportID);
    for (size_t i = 0; i < expectedData.size(); ++i)
        EXPECT_EQ(buffer[1 + i], expectedData[i]) << "data byte " << i;
    if (c.complete)
    {
        // The published length stays at 64 even when the position is 65. After a single read of 64
        // the last data byte is stored but lies outside the published row.
        EXPECT_EQ(row.PublishLength(), c.publishLength);
        EXPECT_EQ(row.Bytes(), buffer.data());
    }
}

// A row is complete from position 64 on, as with 1 + 40 + 23. The limits differ by kind of read: a
// first read may bring 64 bytes, but a continuation that would pass position 64 is refused, as 40
// then 24 shows, and leaves the position at 41. An empty continuation is accepted and changes
// nothing; a failed one abandons the row.
INSTANTIATE_TEST_SUITE_P(
    Reads, RowAssemblyTest,
    ::testing::Values(
        // name, reads, started, abandoned, complete, SP, published
        AssemblyCase{"OneReadOf63", {63}, true, false, true, 64, 64},
        AssemblyCase{"OneReadOf64", {64}, true, false, true, 65, 64},
        AssemblyCase{"OneReadOf65", {65}, false, false, false, 0, 0},
        AssemblyCase{"FirstReadEmpty", {0}, false, false, false, 0, 0},
        AssemblyCase{"FirstReadFailed", {-1}, false, false, false, 0, 0},
        AssemblyCase{"OneReadOf62", {62}, true, false, false, 63, 0},
        AssemblyCase{"FortyThenTwentyThree", {40, 23}, true, false, true, 64, 64},
        AssemblyCase{"FortyThenThirty", {40, 30}, true, true, false, 41, 0},
        AssemblyCase{"FortyThenTwentyFour", {40, 24}, true, true, false, 41, 0},
        AssemblyCase{"FortyThenEmptyThenTwentyThree", {40, 0, 23}, true, false, true, 64, 64},
        AssemblyCase{"FortyThenFailedRead", {40, -1}, true, true, false, 41, 0},
        AssemblyCase{"OneByOne", std::vector<ssize_t>(63, 1), true, false, true, 64, 64},
        AssemblyCase{"OneThenSixtyTwo", {1, 62}, true, false, true, 64, 64},
        AssemblyCase{"OneThenSixtyThree", {1, 63}, true, true, false, 2, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RowAssembly, ClearStartsEveryRowAfresh)
{
    std::array<BYTE, L + 1> buffer{};
    RowAssembly row(buffer.data(), L);
    std::vector<hiddev_event> first = Records(40, 1);
    ASSERT_TRUE(row.Start(kReadReportID, first.data(), 40));
    // Called in the middle of a row on purpose: 40 bytes are in, and none of them may survive into
    // the next one.
    row.Clear();
    EXPECT_EQ(row.Position(), 1);
    EXPECT_EQ(buffer, (std::array<BYTE, L + 1>{}));
    std::vector<hiddev_event> second = Records(63, 100);
    ASSERT_TRUE(row.Start(0x42, second.data(), 63));
    EXPECT_EQ(buffer[0], 0x42) << "byte 0 is the report ID given";
    EXPECT_EQ(buffer[1], 100);
    EXPECT_TRUE(row.IsComplete());
}

TEST(RowAssembly, TakesTheLowByteOfEachValueWhateverItsUsage)
{
    std::array<BYTE, L + 1> buffer{};
    RowAssembly row(buffer.data(), L);
    // The low bytes are 0xFF, 0xFF, 0x80 and 0x00. The -1 and the 0x80 check that the sign plays
    // no part, and the four different usages that Start does not filter by usage.
    std::vector<hiddev_event> records = {{0xFF8600FD, 0x1FF}, {0x00840001, -1}, {0, 0x80}, {0x12345678, 0x100}};
    ASSERT_TRUE(row.Start(kReadReportID, records.data(), 4));
    EXPECT_EQ(buffer[1], 0xFF);
    EXPECT_EQ(buffer[2], 0xFF);
    EXPECT_EQ(buffer[3], 0x80);
    EXPECT_EQ(buffer[4], 0x00);
    EXPECT_EQ(row.Position(), 5);
}

// Only the row usage's records are kept, in the order they came, wherever the others were.
TEST(RowAssembly, KeepsOnlyTheRecordsOfTheRowUsageInOrder)
{
    const unsigned kRow = 0xFF8600FD, kOwn = 0x00850066;
    std::vector<hiddev_event> records = {{kOwn, 1}, {kRow, 2}, {kOwn, 3}, {kOwn, 4}, {kRow, 5}, {kRow, 6}, {kOwn, 7}};
    // The kept records are moved to the front of the same array, here the values 2, 5 and 6. Only
    // the first entries, as many as the returned count, are meaningful afterwards.
    ASSERT_EQ(KeepRecordsOfUsage(records.data(), static_cast<ssize_t>(records.size()), kRow), 3);
    EXPECT_EQ(records[0].value, 2);
    EXPECT_EQ(records[1].value, 5);
    EXPECT_EQ(records[2].value, 6);
    std::vector<hiddev_event> none = {{kOwn, 1}, {kOwn, 2}};
    EXPECT_EQ(KeepRecordsOfUsage(none.data(), 2, kRow), 0);
    EXPECT_EQ(KeepRecordsOfUsage(none.data(), -1, kRow), 0) << "a failed read keeps nothing";
}

// ---------------------------------------------------------------------------
// The publisher's check

struct PublicationCase
{
    const char* name;
    bool nullBuffer;
    // Both sizes must lie in 0 to 255, because the test casts them to BYTE but builds the expected
    // lines from the int. A 300 would be passed as 44 and the lines would not match.
    int bufSize;
    int numBytes;
    bool accepted;
};

class RowPublicationTest : public ::testing::TestWithParam<PublicationCase>
{
};

TEST_P(RowPublicationTest, RefusesWithItsLines)
{
    const PublicationCase& c = GetParam();
    // Has to exist before the call, since its lines are what the test compares.
    LogCapture log;
    std::array<BYTE, 255> data{};
    bool accepted = RowPublicationAccepted(c.nullBuffer ? nullptr : data.data(), static_cast<BYTE>(c.bufSize),
                                           static_cast<BYTE>(c.numBytes));
    EXPECT_EQ(accepted, c.accepted);
    std::vector<std::string> expected;
    // An accepted publication logs nothing. A refused one logs both sizes whatever the reason,
    // with the line about the missing data first if the buffer is null.
    if (!c.accepted)
    {
        if (c.nullBuffer)
            expected.push_back(logline::kPublicationWithoutData);
        expected.push_back(logline::PublicationBufferSize(c.bufSize));
        expected.push_back(logline::PublicationBytesRead(c.numBytes));
    }
    EXPECT_EQ(log.Texts(), expected);
    for (const LogLine& line : log.Lines())
        EXPECT_EQ(line.level, LOG_DEBUG) << line.text;
}

// Accepted are at least 2 bytes that fit the buffer, so 2 of 2 passes while 1 of 65 and 11 of 10
// do not. A null buffer is refused even with good sizes.
INSTANTIATE_TEST_SUITE_P(
    Arguments, RowPublicationTest,
    ::testing::Values(PublicationCase{"WholeRow", false, 65, 64, true},
                      PublicationCase{"TwoOfTwo", false, 2, 2, true},
                      PublicationCase{"LargestSizes", false, 255, 255, true},
                      PublicationCase{"OneByte", false, 65, 1, false},
                      PublicationCase{"NoBytes", false, 65, 0, false},
                      PublicationCase{"BufferOfOne", false, 1, 1, false},
                      PublicationCase{"MoreThanTheBuffer", false, 10, 11, false},
                      PublicationCase{"NullBuffer", true, 65, 64, false},
                      PublicationCase{"NullBufferAndBadSizes", true, 0, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
