// Soak: 10,000 exchanges and 10,000 open/close cycles on the emulated UPS, after which the client
// process holds as many descriptors and threads as after its warm-up, and about as much memory. And
// 10,000 exchanges beside a UPS that sends reports of its own every few milliseconds, as a real one does
// on status changes: each answered with its own row.
//
// The library runs in a child process (see ClientProcess.h), so that the emulator's own bookkeeping,
// which grows with every output report it records, is not counted against it.
#include "ClientProcess.h"
#include "Probes.h"
#include "UpsEmulator.h"
#include "UsbUps.h"

#include <Poco/ThreadPool.h>

#include <gtest/gtest.h>


#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace
{
const int kWarmUpRounds = 200;
const int kExchanges = 10000;
const int kOpenCloseCycles = 10000;
// Resident memory may move by allocator and page-cache noise; a leak of 64 bytes per exchange or per
// cycle (2 x 10,000 x 64 bytes = 1.25 MiB) is well above this margin.
const long kResidentMarginBytes = 512 * 1024;
// Past this many failed opens the cycles stop: the count has made its point.
const int kFailedOpensToStop = 100;

// The UPS's answer to a message: 63 data bytes that differ from one message to the next.
uint8_t AnswerByte(int32_t aFirstValue, int32_t aSecondValue, int anIndex)
{
    return static_cast<uint8_t>(aFirstValue + 7 * aSecondValue + anIndex);
}

std::vector<ups::Batch> Answer(const ups::OutputReport& aReport)
{
    const int32_t first = aReport.values.size() > 0 ? aReport.values[0] : 0;
    const int32_t second = aReport.values.size() > 1 ? aReport.values[1] : 0;
    std::vector<uint8_t> bytes;
    for (int i = 0; i < kDefaultInputReportByteLength - 1; ++i)
        bytes.push_back(AnswerByte(first, second, i));
    return {ups::rowBatch(bytes)};
}

struct ExchangeCounts
{
    int completed = 0;
    int late = 0;    // the row came only on a second read (the first one waited its 400 ms in vain)
    int failed = 0;  // the write failed, or no row came at all
    int wrong = 0;   // a row that is not the answer to its message
};

void Exchange(UsbUps& anUps, int aNumber, ExchangeCounts& aCounts)
{
    BYTE message[2] = {static_cast<BYTE>(aNumber), static_cast<BYTE>(aNumber >> 8)};
    if (!anUps.writeMultiByteMessage(message, sizeof message))
    {
        ++aCounts.failed;
        return;
    }
    BYTE row[kDefaultInputReportByteLength];
    if (!anUps.copyPolybeamRow(row, sizeof row))
    {
        ++aCounts.late;
        if (!anUps.copyPolybeamRow(row, sizeof row))
        {
            ++aCounts.failed;
            return;
        }
    }
    bool right = row[0] == 0x89;
    for (int i = 0; i < kDefaultInputReportByteLength - 1; ++i)
        right = right && row[1 + i] == AnswerByte(message[0], message[1], i);
    ++(right ? aCounts.completed : aCounts.wrong);
}

// Threads of this process outside Poco's default pool. The pool itself stops idle threads above
// its minimum after a minute, so its size may shrink during the soak; a listening task left behind
// shows as a pool thread still in use.
int ThreadsOutsideThePool()
{
    return hardening::Threads() - Poco::ThreadPool::defaultPool().allocated();
}

// Waits (at most 2 s) until no more than aCount threads run outside the task pool: a close's close(2)
// thread ends a moment after the close has returned, and a thread left behind stays past the wait.
void WaitForThreadsOutsideThePoolAtMost(int aCount)
{
    PollUntil(std::chrono::seconds(2), [aCount] { return ThreadsOutsideThePool() <= aCount; });
}

void ReportExchanges(FILE* aReport, const ExchangeCounts& aCounts)
{
    std::fprintf(aReport, "completed %d\nlate %d\nfailed %d\nwrong %d\n", aCounts.completed, aCounts.late,
                 aCounts.failed, aCounts.wrong);
}

bool DiscoveredOne(FILE* aReport)
{
    UPSDiscoveryInfo records[5];
    const int found = UsbUps::EnumPowerDevices(5, reinterpret_cast<UPSDiscoveryInfo**>(records));
    std::fprintf(aReport, "devices_found %d\n", found);
    return found == 1;
}

// The child of a soak beside a UPS that speaks: the exchanges alone.
int RunExchangesClient(FILE* aReport)
{
    if (!DiscoveredOne(aReport))
        return 1;
    UsbUps& ups = *new UsbUps("soak", "soak");  // lives until the process ends, like the host's objects
    if (!ups.OpenDevice())
        return 1;
    ExchangeCounts counts;
    for (int i = 0; i < kExchanges; ++i)
        Exchange(ups, i, counts);
    ups.CloseDevice();
    ReportExchanges(aReport, counts);
    std::fflush(aReport);
    std::_Exit(0);
}

// The child: warm-up, the measurements before, the soak, the measurements after.
int RunSoakClient(FILE* aReport)
{
    if (!DiscoveredOne(aReport))
        return 1;

    // Like the Java host's objects, this one lives until the process ends (see the end of this function).
    UsbUps& ups = *new UsbUps("soak", "soak");
    ExchangeCounts warmUp;
    int failedOpens = 0;
    if (!ups.OpenDevice())
        return 1;
    for (int i = 0; i < kWarmUpRounds; ++i)
        Exchange(ups, i, warmUp);
    ups.CloseDevice();
    for (int i = 0; i < kWarmUpRounds; ++i)
    {
        failedOpens += ups.OpenDevice() ? 0 : 1;
        ups.CloseDevice();
    }

    // The last close's close(2) ran on a thread of its own, which ends a moment after that close
    // returned: the count is taken once it has (the main thread alone), or after 2 s all the same.
    WaitForThreadsOutsideThePoolAtMost(1);
    const int descriptorsBefore = hardening::OpenDescriptors();
    const int threadsBefore = ThreadsOutsideThePool();
    const long residentBefore = hardening::ResidentBytes();

    ExchangeCounts soak;
    failedOpens += ups.OpenDevice() ? 0 : 1;
    for (int i = 0; i < kExchanges; ++i)
        Exchange(ups, i, soak);
    ups.CloseDevice();
    int openAfterClose = 0;
    for (int i = 0; i < kOpenCloseCycles && failedOpens < kFailedOpensToStop; ++i)
    {
        failedOpens += ups.OpenDevice() ? 0 : 1;
        ups.CloseDevice();
        openAfterClose += ups.IsDeviceOpen() ? 1 : 0;
    }

    // The last close has ended its task; its pool thread hands itself back a moment later, and the
    // thread that made the descriptor's close(2) ends a moment after the close returned. A thread left
    // behind stays past these waits.
    WaitForPoolUsedAtMost(0);
    WaitForThreadsOutsideThePoolAtMost(threadsBefore);

    std::fprintf(aReport, "warm_up_completed %d\n", warmUp.completed);
    ReportExchanges(aReport, soak);
    std::fprintf(aReport, "failed_opens %d\nopen_after_close %d\n", failedOpens, openAfterClose);
    std::fprintf(aReport, "descriptors_before %d\ndescriptors_after %d\n", descriptorsBefore,
                 hardening::OpenDescriptors());
    std::fprintf(aReport, "threads_before %d\nthreads_after %d\n", threadsBefore, ThreadsOutsideThePool());
    std::fprintf(aReport, "pool_threads_in_use %d\n", Poco::ThreadPool::defaultPool().used());
    std::fprintf(aReport, "resident_before %ld\nresident_after %ld\n", residentBefore, hardening::ResidentBytes());
    std::fflush(aReport);
    // Ends without the exit handlers: a listening task that never ended would hold up the thread pool's
    // destructor (about 10 s a thread), and the figures above already tell of it.
    std::_Exit(0);
}

TEST(Soak, ExchangesAndOpenCloseCyclesLeaveNoDescriptorThreadOrMemoryBehind)
{
    ups::UpsEmulator emulator;
    emulator.addNode(ups::NodeConfig{});
    emulator.setAutoAnswer("hiddev0", Answer);

    hardening::ClientOutcome client = hardening::RunClient({});
    for (const std::string& line : client.lines)
        std::printf("client: %s\n", line.c_str());
    ASSERT_TRUE(client.exitedNormally);
    ASSERT_EQ(client.exitStatus, 0);
    auto figure = [&](const char* aName) { return static_cast<long>(client.figures.at(aName)); };

    EXPECT_EQ(figure("warm_up_completed"), kWarmUpRounds);
    EXPECT_EQ(figure("completed"), kExchanges);
    EXPECT_EQ(figure("failed"), 0);
    EXPECT_EQ(figure("wrong"), 0);
    EXPECT_EQ(figure("failed_opens"), 0);
    EXPECT_EQ(figure("open_after_close"), 0);
    EXPECT_EQ(figure("descriptors_after"), figure("descriptors_before"));
    EXPECT_EQ(figure("threads_after"), figure("threads_before")) << "threads outside the task pool";
    EXPECT_EQ(figure("pool_threads_in_use"), 0) << "a listening task outlived its close";
    EXPECT_LE(figure("resident_after") - figure("resident_before"), kResidentMarginBytes);
    // Every output report reached the device: the warm-up's, the soak's.
    EXPECT_EQ(emulator.outputReportCount("hiddev0"), static_cast<size_t>(kWarmUpRounds + kExchanges));
}

class SpeakingUpsSoak : public ::testing::TestWithParam<int>
{
};

// The UPS's own reports come between, before and after the records of its answers, in the same reads:
// no answer is lost to them, and no row holds a byte of them.
TEST_P(SpeakingUpsSoak, EveryExchangeGetsItsOwnRow)
{
    ups::UpsEmulator emulator;
    emulator.addNode(ups::NodeConfig{});
    emulator.setAutoAnswer("hiddev0", Answer);
    emulator.speakEvery("hiddev0", std::chrono::milliseconds(GetParam()));

    hardening::ClientOutcome client = hardening::RunClient({"exchanges"});
    emulator.stopSpeaking("hiddev0");
    for (const std::string& line : client.lines)
        std::printf("client: %s\n", line.c_str());
    std::printf("reports the UPS sent by itself: %zu\n", emulator.reportsSpoken("hiddev0"));
    ASSERT_TRUE(client.exitedNormally);
    ASSERT_EQ(client.exitStatus, 0);
    EXPECT_EQ(client.figures.at("completed"), kExchanges);
    EXPECT_EQ(client.figures.at("failed"), 0) << "exchanges without a row";
    EXPECT_EQ(client.figures.at("wrong"), 0);
    // About 10.5 ms an exchange: the UPS spoke all along.
    EXPECT_GE(emulator.reportsSpoken("hiddev0"), static_cast<size_t>(kExchanges * 10 / GetParam() / 2));
}

INSTANTIATE_TEST_SUITE_P(Periods, SpeakingUpsSoak, ::testing::Values(50, 5),
                         [](const auto& anInfo) { return "Every" + std::to_string(anInfo.param) + "ms"; });
}  // namespace

int main(int argc, char** argv)
{
    FILE* report = nullptr;
    std::vector<std::string> arguments;
    if (hardening::IsClient(argc, argv, &report, &arguments))
        return !arguments.empty() && arguments[0] == "exchanges" ? RunExchangesClient(report) : RunSoakClient(report);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
