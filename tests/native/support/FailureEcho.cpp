// Linked into every native suite: a failed assertion is also written where standard output and
// standard error went before a test captured them (CapturedStream), so that a capture never hides
// what failed. GoogleTest's own printer writes the same text into the capture, which the test drops.
#include "CapturedStream.h"

#include <gtest/gtest.h>

#include <sstream>

namespace
{
class FailureEcho : public ::testing::EmptyTestEventListener
{
    void OnTestPartResult(const ::testing::TestPartResult& aResult) override
    {
        if (!aResult.failed())
            return;
        std::ostringstream text;
        text << (aResult.file_name() != nullptr ? aResult.file_name() : "unknown file") << ":"
             << aResult.line_number() << ": Failure (written beside a capture of the test's output)\n"
             << aResult.message() << "\n";
        CapturedStream::WriteUncaptured(stdout, text.str());
        CapturedStream::WriteUncaptured(stderr, text.str());
    }
};

const bool theEchoInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FailureEcho);
    return true;
}();
}  // namespace
