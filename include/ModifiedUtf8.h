// Text handed to the Java virtual machine through NewStringUTF must be modified UTF-8.
#ifndef NORVIA_MODIFIED_UTF8_H
#define NORVIA_MODIFIED_UTF8_H

#include <cstddef>

// Copies the zero-terminated text aText (read no further than aTextSize bytes) into
// anOut, which holds aTextSize + 1 bytes, replacing with '?' every byte that does not
// belong to a valid modified UTF-8 sequence (stray continuation bytes, cut or overlong
// sequences, four-byte forms, 0xF5..0xFF). Valid text is copied unchanged.
// Returns the length written, without the terminating zero.
size_t ToModifiedUtf8(const char* aText, size_t aTextSize, char* anOut);

// True when the aLength bytes are valid modified UTF-8 with no zero byte.
bool IsModifiedUtf8(const char* aText, size_t aLength);

#endif
