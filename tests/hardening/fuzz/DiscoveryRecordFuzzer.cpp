// Fuzzes the making of a discovery record from what a hostile device reports, and the strings the
// Java bridge makes of it.
//
// The input is: vendor (2 bytes), product (2 bytes), whether the serial usage query and the string query
// succeed (1 byte), then the string descriptor's 256 value bytes as the kernel would leave them (what the
// input does not cover stays zero, as after the enumeration's memset; 256 given bytes leave the value
// unterminated). The steps follow ReadSerialText and EnumPowerDevices (CopySerialText, then
// FillDiscoveryRecord) and addToList (ToModifiedUtf8 of each field, as NewJavaString calls it).
//
// Checked: the serial copy and both fields are zero-terminated within their sizes, the device-path text
// is exactly what the format gives, cut after 254 characters; the strings for Java are valid modified
// UTF-8 (by IsModifiedUtf8 and by the decoder below, written independently of it), and valid text passes
// through unchanged. Every record lives alone on the heap, so AddressSanitizer sees a write past it.
#include "DiscoveryRecord.h"
#include "ModifiedUtf8.h"

#include <linux/hiddev.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace
{
const size_t kPathTextMax = sizeof(UPSDiscoveryInfo::m_DevicePathInfo) - 1;  // 254
const size_t kSerialMax = sizeof(UPSDiscoveryInfo::m_SerialNumber) - 1;      // 255
const size_t kStringValueSize = sizeof(hiddev_string_descriptor::value);    // 256

void Require(bool aCondition, const char* aWhat)
{
    if (!aCondition)
    {
        std::fprintf(stderr, "discovery record fuzzer: %s\n", aWhat);
        std::abort();
    }
}

// Modified UTF-8 decided by decoding each sequence and checking the character it yields: one byte for
// U+0001..U+007F, two bytes for U+0080..U+07FF and for U+0000 (C0 80 only), three bytes for
// U+0800..U+FFFF (surrogates included, as Java writes characters beyond U+FFFF). No zero byte, no
// four-byte forms, no overlong forms otherwise.
bool IsJavaModifiedUtf8(const unsigned char* aText, size_t aLength)
{
    size_t i = 0;
    while (i < aLength)
    {
        const unsigned lead = aText[i];
        size_t length = 0;
        unsigned character = 0;
        if (lead < 0x80)
        {
            length = 1;
            character = lead;
        }
        else if (lead >> 5 == 0x6)
        {
            length = 2;
            character = lead & 0x1F;
        }
        else if (lead >> 4 == 0xE)
        {
            length = 3;
            character = lead & 0x0F;
        }
        else
        {
            return false;
        }
        if (i + length > aLength)
            return false;
        for (size_t k = 1; k < length; ++k)
        {
            if (aText[i + k] >> 6 != 0x2)
                return false;
            character = character << 6 | (aText[i + k] & 0x3F);
        }
        const bool shortest = (length == 1 && character != 0) || (length == 2 && (character >= 0x80 || character == 0)) ||
                              (length == 3 && character >= 0x800);
        if (!shortest)
            return false;
        i += length;
    }
    return true;
}

// A zero within the field, and nothing but zeros after the first one (the record was cleared first).
size_t CheckedTextLength(const char* aField, size_t aFieldSize, const char* aWhat)
{
    const size_t length = strnlen(aField, aFieldSize);
    Require(length < aFieldSize, aWhat);
    for (size_t i = length; i < aFieldSize; ++i)
        Require(aField[i] == '\0', "a record field holds bytes after its text");
    return length;
}

// The IDs as "%04x" prints the kernel's signed 16-bit field widened with its sign, written by hand.
std::string HexOfSignedId(int16_t anId)
{
    uint32_t value = static_cast<uint32_t>(static_cast<int32_t>(anId));
    std::string digits;
    do
    {
        digits.insert(digits.begin(), "0123456789abcdef"[value % 16]);
        value /= 16;
    } while (value != 0);
    while (digits.size() < 4)
        digits.insert(digits.begin(), '0');
    return digits;
}

// ToModifiedUtf8 as addToList uses it, with the checks of what reaches NewStringUTF.
void CheckJavaString(const char* aField, size_t aFieldSize)
{
    const size_t textSize = aFieldSize < kSerialMax + 1 ? aFieldSize : kSerialMax + 1;
    std::unique_ptr<char[]> text(new char[textSize + 1]);
    const size_t length = ToModifiedUtf8(aField, textSize, text.get());
    const size_t inputLength = strnlen(aField, textSize);
    Require(length == inputLength, "ToModifiedUtf8 changed the length of the text");
    Require(text[length] == '\0' && std::strlen(text.get()) == length, "the Java string is not zero-terminated");
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.get());
    Require(IsModifiedUtf8(text.get(), length), "IsModifiedUtf8 refuses what ToModifiedUtf8 made");
    Require(IsJavaModifiedUtf8(bytes, length), "the Java string is not modified UTF-8");
    for (size_t i = 0; i < length; ++i)
        Require(text[i] == aField[i] || text[i] == '?', "ToModifiedUtf8 wrote a byte other than the input or '?'");
    const bool inputValid = IsJavaModifiedUtf8(reinterpret_cast<const unsigned char*>(aField), inputLength);
    Require(IsModifiedUtf8(aField, inputLength) == inputValid, "IsModifiedUtf8 disagrees with the decoder");
    if (inputValid)
        Require(std::memcmp(text.get(), aField, length) == 0, "valid modified UTF-8 was changed");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
    if (aSize < 5)
        return 0;
    const int16_t vendor = static_cast<int16_t>(aData[0] | aData[1] << 8);
    const int16_t product = static_cast<int16_t>(aData[2] | aData[3] << 8);
    const bool serialKnown = (aData[4] & 3) == 3;  // both the usage query and the string query succeed
    aData += 5;
    aSize -= 5;

    // ReadSerialText: the kernel's string descriptor value, then the copy or "Unknown".
    std::unique_ptr<char[]> value(new char[kStringValueSize]());
    std::memcpy(value.get(), aData, aSize < kStringValueSize ? aSize : kStringValueSize);
    std::unique_ptr<char[]> serial(new char[kSerialMax + 1]);
    if (serialKnown)
    {
        const size_t length = CopySerialText(value.get(), kStringValueSize, serial.get());
        const size_t expected = strnlen(value.get(), kSerialMax);
        Require(length == expected, "CopySerialText did not copy up to the first zero or 255 bytes");
        Require(serial[length] == '\0', "the serial copy is not zero-terminated");
        Require(std::memcmp(serial.get(), value.get(), length) == 0, "the serial copy differs from the value");
    }
    else
    {
        std::strcpy(serial.get(), "Unknown");
    }

    auto record = std::make_unique<UPSDiscoveryInfo>();
    std::memset(record.get(), 0x5A, sizeof *record);  // what an earlier record left there
    FillDiscoveryRecord(record.get(), vendor, product, serial.get());

    const size_t pathLength =
        CheckedTextLength(record->m_DevicePathInfo, sizeof record->m_DevicePathInfo, "the path text is not terminated");
    CheckedTextLength(record->m_SerialNumber, sizeof record->m_SerialNumber, "the serial field is not terminated");
    Require(pathLength <= kPathTextMax, "the path text is longer than 254 characters");
    std::string expectedPath = "HID\\Vid_" + HexOfSignedId(vendor) + "&Pid_" + HexOfSignedId(product) + "\\" +
                               std::string(serial.get()) + "\n";
    if (expectedPath.size() > kPathTextMax)
        expectedPath.resize(kPathTextMax);
    Require(std::string(record->m_DevicePathInfo) == expectedPath, "the path text is not the formatted text");
    Require(std::strcmp(record->m_SerialNumber, serial.get()) == 0, "the serial field is not the serial text");

    CheckJavaString(record->m_DevicePathInfo, sizeof record->m_DevicePathInfo);
    CheckJavaString(record->m_SerialNumber, sizeof record->m_SerialNumber);
    // The conversion on its own, over the raw device bytes and any cut of them.
    CheckJavaString(value.get(), kStringValueSize);
    if (aSize > 0)
        CheckJavaString(value.get(), aData[0] % (kStringValueSize + 1));
    return 0;
}
