// A test that captures standard output still says what failed: the test framework's failure text
// reaches the output as it was before the capture.
#include "CapturedStream.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace
{
const char* const kReason = "the reason this test failed";

// Run only by the test below, in a child process of its own: it fails with its output captured.
TEST(CapturedStreamTest, DISABLED_FailsWhileItsOutputIsCaptured)
{
    CapturedStream quiet(stdout);
    std::printf("a line the capture keeps\n");
    ADD_FAILURE() << kReason;
}

TEST(CapturedStreamTest, AFailureUnderACaptureIsWrittenWhereTheOutputWent)
{
    const std::string command = "/proc/" + std::to_string(getpid()) +
                                "/exe --gtest_also_run_disabled_tests"
                                " --gtest_filter=CapturedStreamTest.DISABLED_FailsWhileItsOutputIsCaptured 2>&1";
    FILE* child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    char chunk[4096];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, child)) > 0;)
        output.append(chunk, got);
    const int status = pclose(child);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_NE(WEXITSTATUS(status), 0) << "the failing test passed:\n" << output;
    EXPECT_NE(output.find(kReason), std::string::npos) << "the failure's text was swallowed:\n" << output;
    EXPECT_EQ(output.find("a line the capture keeps"), std::string::npos) << output;
}

// Text written past a capture goes to the stream as it was; what the capture keeps stays in it.
TEST(CapturedStreamTest, WriteUncapturedReachesTheStreamAsItWas)
{
    CapturedStream outer(stdout);  // stands for where the output went
    {
        CapturedStream inner(stdout);
        std::printf("kept by the capture\n");
        EXPECT_TRUE(CapturedStream::WriteUncaptured(stdout, "past the capture\n"));
        EXPECT_EQ(inner.Take(), "kept by the capture\n");
    }
    const std::string outerText = outer.Take();
    EXPECT_EQ(CapturedStream::WriteUncaptured(stdout, "not captured\n"), false);
    // The outer capture was active too: its saved stream (the test's real output) got the text, not it.
    EXPECT_EQ(outerText, "");
}
}  // namespace
