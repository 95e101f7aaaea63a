// The exchange benchmark: what one exchange with the UPS costs, measured on the emulated UPS answering
// at once. Not a test: it prints figures and their targets, and fails only when it cannot measure.
//
// The library runs in a child process (see ClientProcess.h), the emulated UPS in this one, so the
// child's CPU time and allocations are the library's (with umockdev's preload, counted apart).
#include "AllocationCounter.h"
#include "ClientProcess.h"
#include "UpsEmulator.h"
#include "UsbUps.h"

#include <fcntl.h>
#include <linux/hiddev.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

const int kWarmUpExchanges = 100;
const int kExchanges = 1000;
const int kOpenCloseCycles = 1000;
const double kReadPauseMs = 10.0;  // the listening pass sleeps this long before every device read
const int kIdleSeconds = 5;

double Milliseconds(Clock::duration aDuration)
{
    return std::chrono::duration<double, std::milli>(aDuration).count();
}

// The value at fraction aFraction (0..1) of the sorted samples.
double Percentile(std::vector<double> aSamples, double aFraction)
{
    std::sort(aSamples.begin(), aSamples.end());
    size_t index = static_cast<size_t>(aFraction * static_cast<double>(aSamples.size() - 1) + 0.5);
    return aSamples[index];
}

std::vector<ups::Batch> AnswerAtOnce(const ups::OutputReport& aReport)
{
    std::vector<uint8_t> bytes(kDefaultInputReportByteLength - 1);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>((aReport.values.empty() ? 0 : aReport.values[0]) + i);
    return {ups::rowBatch(bytes)};
}

// One exchange: the write, then the row in the reader's hands. False when it failed or the row is wrong.
bool Exchange(UsbUps& anUps, BYTE aMessage)
{
    BYTE row[kDefaultInputReportByteLength];
    if (!anUps.writeMultiByteMessage(&aMessage, 1) || !anUps.copyPolybeamRow(row, sizeof row))
        return false;
    return row[0] == 0x89 && row[1] == aMessage && row[63] == static_cast<BYTE>(aMessage + 62);
}

// The same exchange made with the bare system calls the library makes (the output report's two
// ioctls, poll until readable, the 10 ms pause, the read), on a node the library does not hold: what the
// emulation and the machine cost without the library. Milliseconds, or a negative value on failure.
double BareExchangeMs(int aNode, BYTE aMessage)
{
    const Clock::time_point start = Clock::now();
    hiddev_usage_ref_multi usages{};
    usages.uref.report_type = HID_REPORT_TYPE_OUTPUT;
    usages.uref.report_id = 0x90;
    usages.num_values = 1;
    usages.values[0] = aMessage;
    hiddev_report_info report{};
    report.report_type = HID_REPORT_TYPE_OUTPUT;
    report.report_id = 0x90;
    report.num_fields = 1;
    if (ioctl(aNode, HIDIOCSUSAGES, &usages) < 0 || ioctl(aNode, HIDIOCSREPORT, &report) < 0)
        return -1;
    pollfd readable = {aNode, POLLIN, 0};
    if (poll(&readable, 1, 1000) != 1)
        return -1;
    usleep(static_cast<useconds_t>(kReadPauseMs * 1000));
    hiddev_event records[kDefaultInputReportByteLength];
    if (read(aNode, records, sizeof records) != (kDefaultInputReportByteLength - 1) * sizeof(hiddev_event))
        return -1;
    return Milliseconds(Clock::now() - start);
}

struct Figure
{
    std::string what;
    std::string value;
    std::string target;
};

std::string Format(const char* aFormat, double aValue)
{
    char text[64];
    std::snprintf(text, sizeof text, aFormat, aValue);
    return text;
}

int RunBenchmarkClient(FILE* aReport)
{
    hardening::PrepareAllocationCounting();
    UPSDiscoveryInfo records[5];
    if (UsbUps::EnumPowerDevices(5, reinterpret_cast<UPSDiscoveryInfo**>(records)) != 1)
    {
        std::fprintf(aReport, "error: the emulated UPS was not found\n");
        return 1;
    }
    int failures = 0;
    std::vector<double> bareMs;
    const int bareNode = open(UsbUps::GetPath(), O_RDWR);
    for (int i = 0; i < kWarmUpExchanges + kExchanges && bareNode >= 0; ++i)
    {
        const double ms = BareExchangeMs(bareNode, static_cast<BYTE>(i));
        failures += ms < 0 ? 1 : 0;
        if (i >= kWarmUpExchanges)
            bareMs.push_back(ms);
    }
    if (bareNode < 0 || bareMs.empty())
    {
        std::fprintf(aReport, "error: the bare exchanges failed\n");
        return 1;
    }
    close(bareNode);

    // Opened only now: every descriptor open on the node gets every answer, and an object open during the
    // bare exchanges would hold their 1100 answers, more than a write drops before it sends.
    // Like the Java host's objects, this one lives until the process ends.
    UsbUps& ups = *new UsbUps("bench", "bench");
    if (!ups.OpenDevice())
    {
        std::fprintf(aReport, "error: the device did not open\n");
        return 1;
    }

    for (int i = 0; i < kWarmUpExchanges; ++i)
        failures += Exchange(ups, static_cast<BYTE>(i)) ? 0 : 1;

    // Back-to-back exchanges, allocations counted over all of them: every step of the steady state, the
    // listening pass's start included, falls in the window.
    std::vector<double> exchangeMs;
    exchangeMs.reserve(kExchanges);
    hardening::StartCountingAllocations();
    const Clock::time_point runStart = Clock::now();
    for (int i = 0; i < kExchanges; ++i)
    {
        const Clock::time_point start = Clock::now();
        failures += Exchange(ups, static_cast<BYTE>(i)) ? 0 : 1;
        exchangeMs.push_back(Milliseconds(Clock::now() - start));
    }
    const double runSeconds = Milliseconds(Clock::now() - runStart) / 1000.0;
    const hardening::AllocationCounts allocations = hardening::StopCountingAllocations();

    // An open device that nobody writes to.
    const double cpuBefore = hardening::ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
    const double idleCpuMs = (hardening::ProcessCpuSeconds() - cpuBefore) * 1000.0;
    ups.CloseDevice();

    // Open/close cycles, their allocations counted too: a cycle makes a listening task, so the count
    // shows that the counter sees what the library allocates.
    std::vector<double> cycleMs;
    cycleMs.reserve(kOpenCloseCycles);
    int failedOpens = 0;
    hardening::StartCountingAllocations();
    for (int i = 0; i < kOpenCloseCycles && failedOpens < 10; ++i)
    {
        const Clock::time_point start = Clock::now();
        failedOpens += ups.OpenDevice() ? 0 : 1;
        ups.CloseDevice();
        cycleMs.push_back(Milliseconds(Clock::now() - start));
    }
    const hardening::AllocationCounts cycleAllocations = hardening::StopCountingAllocations();

    std::vector<double> overheadMs;
    for (double ms : exchangeMs)
        overheadMs.push_back(ms - kReadPauseMs);
    const double perExchange = static_cast<double>(allocations.library) / kExchanges;
    const double preloadPerExchange = static_cast<double>(allocations.preload) / kExchanges;

    // Targets only where the emulated UPS can show them: the library's share over the bare system calls,
    // its allocations and its idle CPU time. The emulator's own round trips (about 1 ms) are in every
    // other figure.
    const std::vector<Figure> figures = {
        {"exchange, write to row in hand: median", Format("%.3f ms", Percentile(exchangeMs, 0.5)), ""},
        {"exchange: p99", Format("%.3f ms", Percentile(exchangeMs, 0.99)), ""},
        {"exchange: max", Format("%.3f ms", Percentile(exchangeMs, 1.0)), ""},
        {"overhead above the 10 ms read pause: median", Format("%.3f ms", Percentile(overheadMs, 0.5)), ""},
        {"overhead: p99", Format("%.3f ms", Percentile(overheadMs, 0.99)), ""},
        {"overhead: max", Format("%.3f ms", Percentile(overheadMs, 1.0)), ""},
        {"bare system calls, no library: median", Format("%.3f ms", Percentile(bareMs, 0.5)), "(emulation)"},
        {"bare system calls, no library: p99", Format("%.3f ms", Percentile(bareMs, 0.99)), "(emulation)"},
        {"the library's share: median above bare", Format("%.3f ms", Percentile(exchangeMs, 0.5) -
                                                           Percentile(bareMs, 0.5)), "< 0.2 ms"},
        {"the library's share: p99 above bare", Format("%.3f ms", Percentile(exchangeMs, 0.99) -
                                                        Percentile(bareMs, 0.99)), "< 1 ms"},
        {"exchanges per second", Format("%.1f", kExchanges / runSeconds), ""},
        {"heap allocations per exchange, library", Format("%.2f", perExchange), "0"},
        {"heap allocations per exchange, in the preload", Format("%.2f", preloadPerExchange), "(emulation)"},
        {"CPU time of an open idle device over 5 s", Format("%.3f ms", idleCpuMs), "< 1 ms"},
        {"open/close cycle: median", Format("%.3f ms", Percentile(cycleMs, 0.5)), ""},
        {"open/close cycle: max", Format("%.3f ms", Percentile(cycleMs, 1.0)), ""},
        {"heap allocations per open/close cycle, library",
         Format("%.2f", static_cast<double>(cycleAllocations.library) / static_cast<double>(cycleMs.size())), ""},
    };
    cpu_set_t usable;
    CPU_ZERO(&usable);
    sched_getaffinity(0, sizeof usable, &usable);
    std::fprintf(aReport, "NorviaUsb exchange benchmark: emulated UPS answering at once; %d cores (%d usable here); "
                          "%d exchanges, %zu open/close cycles\n\n", static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)),
                 CPU_COUNT(&usable), kExchanges, cycleMs.size());
    std::fprintf(aReport, "| %-46s | %-10s | %-11s |\n", "figure", "value", "target");
    std::fprintf(aReport, "|%s|%s|%s|\n", std::string(48, '-').c_str(), std::string(12, '-').c_str(),
                 std::string(13, '-').c_str());
    for (const Figure& figure : figures)
        std::fprintf(aReport, "| %-46s | %-10s | %-11s |\n", figure.what.c_str(), figure.value.c_str(),
                     figure.target.c_str());
    std::fprintf(aReport, "\nfailed or wrong exchanges: %d, failed opens: %d\n", failures, failedOpens);
    std::fflush(aReport);
    // Ends without the exit handlers: a listening task that never ended would hold up the thread pool's
    // destructor (about 10 s a thread).
    std::_Exit(failures == 0 && failedOpens == 0 ? 0 : 1);
}
}  // namespace

int main(int argc, char** argv)
{
    FILE* report = nullptr;
    std::vector<std::string> arguments;
    if (hardening::IsClient(argc, argv, &report, &arguments))
        return RunBenchmarkClient(report);

    ups::UpsEmulator emulator;
    emulator.addNode(ups::NodeConfig{});
    emulator.setAutoAnswer("hiddev0", AnswerAtOnce);
    hardening::ClientOutcome client = hardening::RunClient({});
    for (const std::string& line : client.lines)
        std::printf("%s\n", line.c_str());
    if (!client.exitedNormally || client.exitStatus != 0)
    {
        std::fprintf(stderr, "the benchmark's client failed (exit %d)\n", client.exitStatus);
        return 1;
    }
    return 0;
}
