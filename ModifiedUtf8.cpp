// Making text fit for the Java virtual machine's NewStringUTF.
#include "ModifiedUtf8.h"

#include <cstring>

namespace
{
bool IsContinuation(unsigned char aByte)
{
    return (aByte & 0xC0) == 0x80;
}

// Length of the valid modified UTF-8 sequence at aText (at most aLeft bytes), or 0.
size_t SequenceLength(const unsigned char* aText, size_t aLeft)
{
    unsigned char lead = aText[0];
    if (lead >= 0x01 && lead <= 0x7F)
        return 1;
    if (aLeft >= 2 && lead == 0xC0 && aText[1] == 0x80)  // the two-byte form of U+0000
        return 2;
    if (aLeft >= 2 && lead >= 0xC2 && lead <= 0xDF && IsContinuation(aText[1]))
        return 2;
    if (aLeft >= 3 && (lead & 0xF0) == 0xE0 && IsContinuation(aText[1]) && IsContinuation(aText[2]))
    {
        // E0 needs A0..BF next, else it is an overlong form. Surrogates (ED A0..BF)
        // are how modified UTF-8 writes characters beyond U+FFFF, so they pass.
        if (lead == 0xE0 && aText[1] < 0xA0)
            return 0;
        return 3;
    }
    return 0;
}
}  // namespace

size_t ToModifiedUtf8(const char* aText, size_t aTextSize, char* anOut)
{
    const unsigned char* text = reinterpret_cast<const unsigned char*>(aText);
    size_t length = strnlen(aText, aTextSize);
    size_t i = 0;
    while (i < length)
    {
        size_t sequence = SequenceLength(text + i, length - i);
        if (sequence == 0)
        {
            anOut[i] = '?';
            ++i;
            continue;
        }
        std::memcpy(anOut + i, text + i, sequence);
        i += sequence;
    }
    anOut[length] = '\0';
    return length;
}

bool IsModifiedUtf8(const char* aText, size_t aLength)
{
    const unsigned char* text = reinterpret_cast<const unsigned char*>(aText);
    for (size_t i = 0; i < aLength;)
    {
        size_t sequence = SequenceLength(text + i, aLength - i);
        if (sequence == 0)
            return false;
        i += sequence;
    }
    return true;
}
