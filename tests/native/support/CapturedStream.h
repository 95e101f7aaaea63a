// Captures a standard stream of this process (stdout or stderr): what is written to it from
// construction until Take() goes into an unnamed temporary file, and Take() gives it back and ends
// the capture. The destructor ends it in any case, so that a failed assertion leaves no capture behind
// for the next test. While it lives the capture holds one descriptor more, the stream as it was (and
// one more again once Uncaptured() has been asked for).
#pragma once

#include <cstdio>
#include <string>

class CapturedStream
{
public:
    explicit CapturedStream(FILE* aStream);
    ~CapturedStream();
    CapturedStream(const CapturedStream&) = delete;
    CapturedStream& operator=(const CapturedStream&) = delete;

    // What was written since construction; the stream is itself again afterwards.
    std::string Take();

    // The stream as it was before the capture, for what must still reach it meanwhile. Open until the
    // capture ends; a caller that ends the process without that flushes it first.
    FILE* Uncaptured();

    // Writes aText where aStream went before the first capture of it that is still active, so that
    // what must be seen (the test framework's failures) is never swallowed by a capture. False, and
    // nothing written, while aStream is not captured.
    static bool WriteUncaptured(FILE* aStream, const std::string& aText);

private:
    void End();

    FILE* theStream;
    int theDescriptor;      // the stream's own number, on the temporary file while capturing
    int theSaved = -1;      // the stream as it was; -1 once the capture has ended
    FILE* theUncaptured = nullptr;
};
