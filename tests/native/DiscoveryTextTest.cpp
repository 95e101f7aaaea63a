// The texts of a discovery record: the serial text as the kernel returns it, the record itself,
// and the modified UTF-8 that the Java host is given.
#include "DiscoveryRecord.h"
#include "ModifiedUtf8.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace
{
// The size is kept apart from the value so that a case can allow the copy fewer bytes than the
// value holds.
struct SerialCase
{
    const char* name;
    std::string value;  // bytes of the descriptor's value
    size_t valueSize;   // how much of it the copy may read
    std::string expected;
};

class SerialTextTest : public ::testing::TestWithParam<SerialCase>
{
};

TEST_P(SerialTextTest, IsBoundedAndTerminated)
{
    const SerialCase& c = GetParam();
    std::array<char, 257> serial;  // 256 for the text, one canary behind
    // A filler other than zero makes a forgotten terminator show: the text read back would run on
    // into the '#' characters.
    serial.fill('#');
    // The returned length leaves out the terminator, so it can be compared directly with the
    // expected text's size.
    EXPECT_EQ(CopySerialText(c.value.data(), c.valueSize, serial.data()), c.expected.size());
    EXPECT_EQ(std::string(serial.data()), c.expected);
    EXPECT_EQ(serial[256], '#') << "nothing written behind the 256 bytes";
}

// A value of 256 bytes without a zero gives 255 characters, because the last of the 256 places is
// needed for the terminator. Where a value holds a zero, its length is passed to std::string, as
// the literal would otherwise end at that zero. "AB\0CD" gives "AB": the first zero ends the text
// even though more bytes may be read.
INSTANTIATE_TEST_SUITE_P(
    Descriptors, SerialTextTest,
    ::testing::Values(SerialCase{"Plain", std::string("SN0001\0\0", 8), 8, "SN0001"},
                      SerialCase{"Unterminated256", std::string(256, 'Z'), 256, std::string(255, 'Z')},
                      SerialCase{"Exactly255", std::string(255, 'Y') + '\0', 256, std::string(255, 'Y')},
                      SerialCase{"EmbeddedZero", std::string("AB\0CD", 5), 5, "AB"},
                      SerialCase{"ValueShorterThanText", "ABCDEF", 3, "ABC"},
                      SerialCase{"Empty", std::string(4, '\0'), 4, ""},
                      SerialCase{"OddBytes", std::string("\xFF\x01\x80", 3), 3, "\xFF\x01\x80"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RecordCase
{
    const char* name;
    int vendor, product;  // as the kernel's signed 16-bit fields carry them
    std::string serial;
    std::string devicePath;
};

class DiscoveryRecordTest : public ::testing::TestWithParam<RecordCase>
{
};

TEST_P(DiscoveryRecordTest, HoldsThePathTextAndTheSerial)
{
    const RecordCase& c = GetParam();
    UPSDiscoveryInfo record;
    // Every byte starts as 0xA5, so a byte that the function does not clear fails the loops below.
    std::memset(&record, 0xA5, sizeof record);
    // The casts reproduce the signed fields: 0x8001 becomes -32767, which prints as ffff8001 once
    // widened to 32 bits, while 0x7FFF stays positive and prints as 7fff.
    FillDiscoveryRecord(&record, static_cast<short>(c.vendor), static_cast<short>(c.product), c.serial.c_str());

    EXPECT_EQ(std::string(record.m_DevicePathInfo), c.devicePath);
    EXPECT_EQ(std::string(record.m_SerialNumber), c.serial);
    // The loop starts at the terminator and runs to the end of the array, so leftovers behind the
    // text are found as well.
    for (size_t i = c.devicePath.size(); i < sizeof record.m_DevicePathInfo; ++i)
        ASSERT_EQ(record.m_DevicePathInfo[i], 0) << "the record is cleared first, byte " << i;
    for (size_t i = c.serial.size(); i < sizeof record.m_SerialNumber; ++i)
        ASSERT_EQ(record.m_SerialNumber[i], 0) << "the record is cleared first, byte " << i;
}

const std::string kLongSerial(255, 'L');

// The path text holds 254 characters at most. A serial of 231 gives 22 + 231 + 1 for the newline,
// exactly 254. One of 255 leaves room for 232 of its characters and none for the newline, while
// m_SerialNumber still keeps all 255.
INSTANTIATE_TEST_SUITE_P(
    Devices, DiscoveryRecordTest,
    ::testing::Values(
        RecordCase{"Usual", 0x0B2C, 0x0001, "SN0001", "HID\\Vid_0b2c&Pid_0001\\SN0001\n"},
        RecordCase{"SmallProduct", 0x0B2C, 0x00AB, "X", "HID\\Vid_0b2c&Pid_00ab\\X\n"},
        RecordCase{"HighProductIsSignExtended", 0x0B2C, 0x8001, "X", "HID\\Vid_0b2c&Pid_ffff8001\\X\n"},
        RecordCase{"HighVendorIsSignExtended", 0xFFFF, 0x7FFF, "X", "HID\\Vid_ffffffff&Pid_7fff\\X\n"},
        RecordCase{"UnknownSerial", 0x0B2C, 0x0002, "Unknown", "HID\\Vid_0b2c&Pid_0002\\Unknown\n"},
        RecordCase{"EmptySerial", 0x0B2C, 0x0002, "", "HID\\Vid_0b2c&Pid_0002\\\n"},
        // 22 characters before the serial: the text is cut after 254, without its newline.
        RecordCase{"LongSerialCutsThePathText", 0x0B2C, 0x0001, kLongSerial,
                   "HID\\Vid_0b2c&Pid_0001\\" + std::string(254 - 22, 'L')},
        RecordCase{"SerialThatJustFits", 0x0B2C, 0x0001, std::string(231, 'F'),
                   "HID\\Vid_0b2c&Pid_0001\\" + std::string(231, 'F') + "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Modified UTF-8

struct Utf8Case
{
    const char* name;
    std::string text;  // the bytes as stored (may hold a zero)
    std::string expected;
    bool valid;
};

class ModifiedUtf8Test : public ::testing::TestWithParam<Utf8Case>
{
};

TEST_P(ModifiedUtf8Test, ValidTextIsKeptAndEveryBadByteBecomesAQuestionMark)
{
    const Utf8Case& c = GetParam();
    // Each bad byte is replaced by exactly one '?', so the result is never longer than the input:
    // text size, one terminator, one canary.
    std::string out(c.text.size() + 2, '#');  // aTextSize + 1 bytes, one canary behind
    size_t length = ToModifiedUtf8(c.text.data(), c.text.size(), &out[0]);
    EXPECT_EQ(length, c.expected.size());
    EXPECT_EQ(std::string(out.c_str()), c.expected);
    EXPECT_EQ(out[c.text.size() + 1], '#');
    EXPECT_TRUE(IsModifiedUtf8(out.c_str(), length)) << "what the host is given is always valid";
    // The input is judged apart from the output: valid is false wherever the conversion had to
    // replace something or stopped at a raw zero byte.
    EXPECT_EQ(IsModifiedUtf8(c.text.data(), c.text.size()), c.valid);
}

// Replacement goes byte by byte: in E2 82 'X' both bytes of the cut sequence become '?', and the X
// survives. Modified UTF-8 writes zero as C0 80 and allows single surrogates, but has no four-byte
// form, so F0 9F 98 80 gives four question marks. Some literals are split, as in "\x80" "A",
// because a hex escape would otherwise swallow the following hex digit.
INSTANTIATE_TEST_SUITE_P(
    Texts, ModifiedUtf8Test,
    ::testing::Values(Utf8Case{"Ascii", "SN0001", "SN0001", true},
                      Utf8Case{"PathTextWithNewline", "HID\\Vid_0b2c&Pid_0001\\SN\n", "HID\\Vid_0b2c&Pid_0001\\SN\n", true},
                      Utf8Case{"TwoByteForm", "caf\xC3\xA9", "caf\xC3\xA9", true},
                      Utf8Case{"ThreeByteForm", "\xE2\x82\xAC" "5", "\xE2\x82\xAC" "5", true},
                      Utf8Case{"ModifiedZero", "A\xC0\x80" "B", "A\xC0\x80" "B", true},
                      Utf8Case{"Surrogate", "\xED\xA0\x80", "\xED\xA0\x80", true},
                      Utf8Case{"LoneFF", "\xFF", "?", false},
                      Utf8Case{"F5", "a\xF5z", "a?z", false},
                      Utf8Case{"StrayContinuation", "\x80" "A", "?A", false},
                      Utf8Case{"CutTwoByteAtEnd", "A\xC3", "A?", false},
                      Utf8Case{"CutThreeByteAtEnd", "\xE2\x82", "??", false},
                      Utf8Case{"CutThreeByteInside", "\xE2\x82X", "??X", false},
                      Utf8Case{"OverlongTwoByte", "\xC0\xAF", "??", false},
                      Utf8Case{"OverlongC1", "\xC1\xBF", "??", false},
                      Utf8Case{"OverlongThreeByte", "\xE0\x80\xAF", "???", false},
                      Utf8Case{"FourByteForm", "\xF0\x9F\x98\x80", "????", false},
                      Utf8Case{"EmbeddedZeroEndsTheText", std::string("AB\0\xFF", 4), "AB", false},
                      Utf8Case{"Empty", "", "", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModifiedUtf8, ReadsNoFurtherThanTheGivenSize)
{
    const char text[4] = {'A', 'B', 'C', 'D'};  // no terminating zero
    // Two characters and the terminator fill this array exactly. A conversion that looked for a
    // zero instead of heeding the size would run past both arrays.
    char out[3] = {'#', '#', '#'};
    EXPECT_EQ(ToModifiedUtf8(text, 2, out), 2u);
    EXPECT_STREQ(out, "AB");
    EXPECT_FALSE(IsModifiedUtf8("A\0B", 3)) << "a real zero byte is not modified UTF-8";
}

}  // namespace
