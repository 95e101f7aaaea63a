// The row store read while exchanges publish into it. A torn 64-byte copy is rare, so the check of
// every copy below is not what finds an unlocked store: ThreadSanitizer (hardening_tsan runs this
// suite) reports the reader's copy racing the publisher's write.
#include "DeviceFixture.h"

#include <atomic>
#include <thread>

namespace native
{
namespace
{
// The row of an answer of 63 copies of aTag.
Row RowOf(BYTE aTag)
{
    Row row;
    row.fill(aTag);
    row[0] = kReadReportID;
    return row;
}

bool IsWhole(const Row& aRow)
{
    return aRow == RowOf(aRow[1]);
}

class RowStoreRaceTest : public DeviceTest
{
protected:
    // Writes aTag and reads the row that answers it.
    void Exchange(BYTE aTag)
    {
        Write({aTag});
        Row row;
        ASSERT_EQ(CopyRow(*ups, row.data(), 64), TRUE) << "answer to " << int(aTag);
        EXPECT_EQ(row, RowOf(aTag));
    }
};

TEST_F(RowStoreRaceTest, AReaderOfTheStoreSeesOnlyWholeRowsWhileExchangesPublish)
{
    OpenUps();
    emulator.setAutoAnswer(kNode, [](const ups::OutputReport& report) {
        return std::vector<ups::Batch>{ups::rowBatch(std::vector<uint8_t>(63, static_cast<uint8_t>(report.values.at(0))))};
    });
    Exchange(0x01);  // from here on the store holds whole rows only
    if (HasFatalFailure())
        return;

    std::atomic<bool> done{false};
    std::atomic<int> copies{0}, torn{0};
    std::thread reader([&] {
        while (!done)
        {
            if (!IsWhole(StoreNow()))
                ++torn;
            ++copies;
            std::this_thread::yield();
        }
    });
    for (int i = 2; i <= 100 && !HasFailure(); ++i)
        Exchange(static_cast<BYTE>(i));
    done = true;
    reader.join();

    EXPECT_GT(copies.load(), 0);
    EXPECT_EQ(torn.load(), 0) << "every copy of the store is one published row";
}

}  // namespace
}  // namespace native
