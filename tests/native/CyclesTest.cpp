// Many openings and closings of one object without a write: each close must end the listening
// task, give its pool thread back and close every descriptor that the opening took.
//
// This runs in an executable of its own: a listening task that outlives its close keeps a thread of
// Poco's default pool for good, and then every later destructor (whose joinAll waits for the whole
// pool) would wait forever.
#include "DeviceFixture.h"

namespace native
{
namespace
{
class OpenCloseCyclesTest : public DeviceTest
{
};

TEST_F(OpenCloseCyclesTest, ThousandCyclesWithoutAWriteLeaveNothingBehindAndAnExchangeFollows)
{
    AddEnumeratedNode();
    ups = std::make_unique<UsbUps>(nullptr, nullptr);
    ASSERT_EQ(emulator.openCount(kNode), 0) << "the enumeration's descriptor is gone";
    const int poolUsed = Poco::ThreadPool::defaultPool().used();
    std::string failure;
    {
        CapturedStream quiet(stdout);  // four lines a cycle; its file is a descriptor too, so count after it
        const int descriptors = OpenDescriptorCount();
        for (int cycle = 0; cycle < 1000 && failure.empty(); ++cycle)
        {
            log.Clear();
            if (Open(*ups) != TRUE)
                failure = "the opening failed";
            Close(*ups);
            if (failure.empty() && !WaitForPoolUsedAtMost(poolUsed))
                failure = "the listening task kept its pool thread after the close";
            if (failure.empty() && !WaitForDescriptorsAtMost(descriptors))
                failure = std::to_string(OpenDescriptorCount()) + " descriptors open, " + std::to_string(descriptors) +
                          " before the first opening:\n" + DescribeDescriptors();
            if (!failure.empty())
                failure = "cycle " + std::to_string(cycle) + ": " + failure + "\n" + Dump(log.Lines());
        }
    }
    if (!failure.empty())
    {
        // A listening task that still runs would keep the destructor waiting: leave the object.
        ups.release();
        FAIL() << failure;
    }
    EXPECT_EQ(emulator.openCount(kNode), 0);

    log.Clear();
    {
        CapturedStream opening(stdout);
        ASSERT_EQ(Open(*ups), TRUE);
    }
    const ups::Batch answer = Numbered(63, 3);
    emulator.scriptAnswer(kNode, {answer});
    Write({0x42});
    ASSERT_TRUE(log.WaitFor(logline::kRowPublished, 1, kPatience)) << Dump(log.Lines());
    Row row;
    ASSERT_EQ(CopyRow(*ups, row.data(), 64), TRUE);
    EXPECT_EQ(row, ExpectedRow({answer}, 64));
}

}  // namespace
}  // namespace native
