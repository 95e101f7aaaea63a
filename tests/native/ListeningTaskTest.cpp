// The listening task: its lines on standard output, starting and stopping it with the device, and
// what opening and closing leave behind in the process (pool threads, descriptors).
#include "DeviceFixture.h"
#include "InputReportListeningTask.h"

#include <Poco/Event.h>
#include <Poco/Runnable.h>

#include <thread>

namespace native
{
namespace
{
class ListeningTaskTest : public DeviceTest
{
protected:
    // One full exchange on the open object: the answer of 63 records comes back as the row.
    void ExpectFullExchange(int aFirstByte)
    {
        const ups::Batch answer = Numbered(63, aFirstByte);
        emulator.scriptAnswer(kNode, {answer});
        // Read before the write, because the task may publish before Write returns; a count taken
        // later could already include this row, and the wait would then be for one more.
        const int published = Publications();
        Write({static_cast<BYTE>(aFirstByte)});
        // A fatal assertion in a helper ends only the helper, so the calling test continues with
        // its next statement.
        ASSERT_TRUE(WaitForPublications(published + 1)) << Dump(log.Lines());
        Row row;
        ASSERT_EQ(CopyRow(*ups, row.data(), 64), TRUE);
        EXPECT_EQ(row, ExpectedRow({answer}, 64));
    }
};

TEST_F(ListeningTaskTest, StartingWritesItsLinesBeforeOpenReturnsAndTheTaskStartsAfter)
{
    AddEnumeratedNode();
    ups = std::make_unique<UsbUps>(nullptr, nullptr);
    CapturedStream stdoutCapture(stdout);
    ASSERT_EQ(Open(*ups), TRUE);
    std::string whenOpened = stdoutCapture.Take();

    const std::string opening = std::string(printed::kUsingSelect) + printed::kUsingSelect + printed::kTaskConstructed;
    EXPECT_TRUE(whenOpened == opening || whenOpened == opening + printed::kTaskStarting) << whenOpened;
    ASSERT_TRUE(log.WaitFor(logline::kPassWaits, 1, kPatience)) << "the task runs passes";
    EXPECT_EQ(log.LevelOf(logline::kPassWaits), LOG_DEBUG);
}

TEST_F(ListeningTaskTest, TaskWithoutObjectSaysSoAndEnds)
{
    CapturedStream stdoutCapture(stdout);
    {
        InputReportListeningTask task("InputReportListeningTask", nullptr);
        EXPECT_EQ(task.name(), "InputReportListeningTask");
        task.runTask();
    }
    std::string out = stdoutCapture.Take();
    EXPECT_EQ(out, std::string(printed::kTaskConstructed) + printed::kTaskStarting + printed::kTaskWithoutObject);
}

TEST_F(ListeningTaskTest, CloseReopenAndOneWritePublishOneRow)
{
    OpenUps();
    Close(*ups);
    CapturedStream stdoutCapture(stdout);
    ASSERT_EQ(Open(*ups), TRUE);
    ASSERT_TRUE(log.WaitFor(logline::kPassWaits, 1, kPatience));
    stdoutCapture.Take();
    log.Clear();

    ExpectFullExchange(40);
    // A second pass serving the same write must not happen: it is given a bounded 50 ms to show.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log.Count(logline::kRowPublished), 1) << "exactly one pass served the write";
    EXPECT_EQ(log.Count(logline::kPassWakes), 1);
}

// Holds one thread of Poco's default pool until released.
class PoolBlocker : public Poco::Runnable
{
public:
    explicit PoolBlocker(Poco::Event& aRelease) : theRelease(aRelease) {}
    void run() override { theRelease.wait(); }

private:
    // Not owned. The event has to outlive the runs that wait on it.
    Poco::Event& theRelease;
};

TEST_F(ListeningTaskTest, NoFreePoolThreadFailsTheOpeningCleanly)
{
    AddEnumeratedNode();
    ups = std::make_unique<UsbUps>(nullptr, nullptr);
    ASSERT_EQ(emulator.openCount(kNode), 0) << "the enumeration's descriptor is gone";
    const int descriptors = OpenDescriptorCount();
    const std::string descriptorsText = DescribeDescriptors();
    Poco::ThreadPool& pool = Poco::ThreadPool::defaultPool();
    const int poolUsed = pool.used();
    Poco::Event release(false);
    PoolBlocker blocker(release);
    const int free = pool.available();
    for (int i = 0; i < free; ++i)
        pool.start(blocker);
    ASSERT_EQ(pool.available(), 0);
    log.Clear();

    CapturedStream stdoutCapture(stdout);
    BOOL opened = Open(*ups);
    std::string out = stdoutCapture.Take();
    release.set();

    EXPECT_EQ(opened, FALSE);
    EXPECT_FALSE(ups->IsDeviceOpen());
    EXPECT_EQ(out, std::string(printed::kUsingSelect) + printed::kUsingSelect + printed::kTaskConstructed);
    // One line names the limit: the pool's threads, and so the objects that can be open at once.
    const std::string limit = logline::PoolExhausted(pool.capacity());
    EXPECT_EQ(log.Count(limit), 1) << Dump(log.Lines());
    EXPECT_EQ(log.LevelOf(limit), LOG_ERROR);
    EXPECT_EQ(pool.capacity(), 16);
    EXPECT_TRUE(log.Contains(logline::kClosing)) << "the opening closes again";
    EXPECT_TRUE(log.Contains(logline::kClosed));
    EXPECT_FALSE(log.Contains(logline::kTaskStarted));
    EXPECT_EQ(emulator.openCount(kNode), 0);
    EXPECT_TRUE(WaitForDescriptorsAtMost(descriptors)) << "the node and the wake descriptor are closed again; before:\n"
                                                    << descriptorsText << "after:\n" << DescribeDescriptors();

    ASSERT_TRUE(WaitForPoolUsedAtMost(poolUsed, kPatience));
    log.Clear();
    CapturedStream reopenCapture(stdout);
    EXPECT_EQ(Open(*ups), TRUE) << "with a free thread, opening works again";
    ASSERT_TRUE(log.WaitFor(logline::kPassWaits, 1, kPatience));
    reopenCapture.Take();
    log.Clear();
    ExpectFullExchange(77);
}

}  // namespace
}  // namespace native
