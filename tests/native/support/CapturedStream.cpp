/*
 * Redirects a standard stream at descriptor level: the constructor saves a duplicate of the
 * descriptor and points the original number at a temporary file, and End() points it back. Take()
 * reads the file before ending the capture. A process-wide list under one mutex holds the saved
 * descriptors, so that text can bypass nested captures. Those of one stream must end in reverse
 * order, because each restores what it found.
 */
#include "CapturedStream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace
{
// The captures alive now, the oldest first: what a stream was before it was first captured is the
// saved descriptor of its oldest capture.
struct ActiveCaptures
{
    std::mutex mutex;
    std::vector<std::pair<int, int>> captures;  // the stream's descriptor, the saved one
};

ActiveCaptures& Active()
{
    static ActiveCaptures* theCaptures = new ActiveCaptures;  // used until the process ends
    return *theCaptures;
}

[[noreturn]] void Fail(const char* aWhat)
{
    throw std::system_error(errno, std::generic_category(), std::string("capturing a standard stream: ") + aWhat);
}
}  // namespace

CapturedStream::CapturedStream(FILE* aStream) : theStream(aStream), theDescriptor(fileno(aStream))
{
    // Text buffered earlier must leave for the old destination before the descriptor moves, or it
    // would land in the capture.
    std::fflush(theStream);
    FILE* file = std::tmpfile();
    if (file == nullptr)
        Fail("tmpfile");
    theSaved = dup(theDescriptor);
    const bool redirected = theSaved >= 0 && dup2(fileno(file), theDescriptor) >= 0;
    std::fclose(file);  // the stream's descriptor keeps the file
    if (!redirected)
    {
        if (theSaved >= 0)
            close(theSaved);
        Fail("dup");
    }
    // Registered only once the redirection stands, since a constructor that throws runs no
    // destructor to remove the entry.
    std::lock_guard<std::mutex> lock(Active().mutex);
    Active().captures.emplace_back(theDescriptor, theSaved);
}

bool CapturedStream::WriteUncaptured(FILE* aStream, const std::string& aText)
{
    std::lock_guard<std::mutex> lock(Active().mutex);
    const int descriptor = fileno(aStream);
    // If two captures of descriptor 1 saved 5 and then 6, the first match is 5, the original
    // destination; 6 leads to the first capture's file.
    for (const auto& capture : Active().captures)
    {
        if (capture.first != descriptor)
            continue;
        for (size_t written = 0; written < aText.size();)
        {
            const ssize_t got = write(capture.second, aText.data() + written, aText.size() - written);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            written += static_cast<size_t>(got);
        }
        return true;
    }
    return false;
}

CapturedStream::~CapturedStream()
{
    End();
}

std::string CapturedStream::Take()
{
    std::fflush(theStream);
    std::string text;
    char chunk[4096];
    for (off_t offset = 0;;)
    {
        // An explicit offset leaves alone the file position, which the redirected stream writes
        // at.
        ssize_t got = pread(theDescriptor, chunk, sizeof chunk, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(chunk, static_cast<size_t>(got));
        offset += got;
    }
    End();
    return text;
}

FILE* CapturedStream::Uncaptured()
{
    if (theUncaptured == nullptr && theSaved >= 0)
    {
        const int copy = dup(theSaved);
        theUncaptured = copy < 0 ? nullptr : fdopen(copy, "w");
        if (theUncaptured == nullptr)
        {
            if (copy >= 0)
                close(copy);
            Fail("the stream as it was");
        }
    }
    return theUncaptured;
}

void CapturedStream::End()
{
    if (theSaved < 0)
        return;
    {
        // Removed before the close below, so WriteUncaptured, under the same mutex, finds no
        // closed descriptor.
        std::lock_guard<std::mutex> lock(Active().mutex);
        auto& captures = Active().captures;
        captures.erase(std::remove(captures.begin(), captures.end(), std::make_pair(theDescriptor, theSaved)),
                       captures.end());
    }
    if (theUncaptured != nullptr)
        std::fclose(theUncaptured);
    theUncaptured = nullptr;
    // Leftover text goes to the file while the descriptor still points there.
    std::fflush(theStream);
    dup2(theSaved, theDescriptor);
    close(theSaved);
    theSaved = -1;
}
