// The exchange benchmark: what one exchange with the UPS costs, measured on the emulated UPS answering
// at once. Not a test: it prints figures and their targets, and fails only when it cannot measure or an
// exchange went wrong. With --check it makes the same exchanges for their correctness alone (the test
// hardening_bench_answers): every exchange answered with its own row, no figure printed.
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
const unsigned kRowUsage = 0xFF8600FD;  // the answer's records; the UPS's own reports have other usages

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
// emulation and the machine cost without the library. Milliseconds, or a negative value on failure or
// when the row is not this message's answer. Records of the UPS's own reports are passed over; with them
// beside the answer it may take more than one read.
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
    const int answerRecords = kDefaultInputReportByteLength - 1;
    int received = 0;
    while (received < answerRecords)
    {
        pollfd readable = {aNode, POLLIN, 0};
        if (poll(&readable, 1, 1000) != 1)
            return -1;
        usleep(static_cast<useconds_t>(kReadPauseMs * 1000));
        hiddev_event records[kDefaultInputReportByteLength];
        const ssize_t bytes = read(aNode, records, sizeof records);
        if (bytes <= 0)
            return -1;
        for (size_t i = 0; i < static_cast<size_t>(bytes) / sizeof(hiddev_event); ++i)
        {
            if (records[i].hid != kRowUsage)
                continue;
            if (received == answerRecords || records[i].value != static_cast<BYTE>(aMessage + received))
                return -1;
            ++received;
        }
    }
    return Milliseconds(Clock::now() - start);
}

// The exchanges of the benchmark, and what they measured.
struct Exchanges
{
    int failures = 0;
    std::vector<double> bareMs;
    std::vector<double> exchangeMs;
    double runSeconds = 0;
    hardening::AllocationCounts allocations;
};

// The bare exchanges, then the library's on aUps (opened only after them: a descriptor open during the
// bare loop would get its 1,100 answers, as the kernel gives every reader every record, and find a ring
// full of stale records at its first write). False, with a line on aReport, when it cannot measure.
bool MakeExchanges(FILE* aReport, UsbUps& aUps, Exchanges& aResult)
{
    const int bareNode = open(UsbUps::GetPath(), O_RDWR);
    for (int i = 0; i < kWarmUpExchanges + kExchanges && bareNode >= 0; ++i)
    {
        const double ms = BareExchangeMs(bareNode, static_cast<BYTE>(i));
        aResult.failures += ms < 0 ? 1 : 0;
        if (i >= kWarmUpExchanges)
            aResult.bareMs.push_back(ms);
    }
    if (bareNode < 0 || aResult.bareMs.empty())
    {
        std::fprintf(aReport, "error: the bare exchanges failed\n");
        return false;
    }
    close(bareNode);

    if (!aUps.OpenDevice())
    {
        std::fprintf(aReport, "error: the device did not open\n");
        return false;
    }
    for (int i = 0; i < kWarmUpExchanges; ++i)
        aResult.failures += Exchange(aUps, static_cast<BYTE>(i)) ? 0 : 1;

    // Back-to-back exchanges, allocations counted over all of them: every step of the steady state, the
    // listening pass's start included, falls in the window.
    aResult.exchangeMs.reserve(kExchanges);
    hardening::StartCountingAllocations();
    const Clock::time_point runStart = Clock::now();
    for (int i = 0; i < kExchanges; ++i)
    {
        const Clock::time_point start = Clock::now();
        aResult.failures += Exchange(aUps, static_cast<BYTE>(i)) ? 0 : 1;
        aResult.exchangeMs.push_back(Milliseconds(Clock::now() - start));
    }
    aResult.runSeconds = Milliseconds(Clock::now() - runStart) / 1000.0;
    aResult.allocations = hardening::StopCountingAllocations();
    return true;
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

int RunBenchmarkClient(FILE* aReport, bool aCheckOnly)
{
    hardening::PrepareAllocationCounting();
    UPSDiscoveryInfo records[5];
    if (UsbUps::EnumPowerDevices(5, reinterpret_cast<UPSDiscoveryInfo**>(records)) != 1)
    {
        std::fprintf(aReport, "error: the emulated UPS was not found\n");
        return 1;
    }
    // Like the Java host's objects, this one lives until the process ends.
    UsbUps& ups = *new UsbUps("bench", "bench");
    Exchanges run;
    if (!MakeExchanges(aReport, ups, run))
        return 1;
    int failures = run.failures;
    const std::vector<double>& bareMs = run.bareMs;
    const std::vector<double>& exchangeMs = run.exchangeMs;
    if (aCheckOnly)
    {
        std::fprintf(aReport, "failed or wrong exchanges: %d of %d\n", failures, 2 * (kWarmUpExchanges + kExchanges));
        std::fflush(aReport);
        std::_Exit(failures == 0 ? 0 : 1);
    }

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
    const double perExchange = static_cast<double>(run.allocations.library) / kExchanges;
    const double preloadPerExchange = static_cast<double>(run.allocations.preload) / kExchanges;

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
        {"exchanges per second", Format("%.1f", kExchanges / run.runSeconds), ""},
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
        return RunBenchmarkClient(report, !arguments.empty() && arguments[0] == "--check");

    // --check [--speak-every MS]: the exchanges alone, with the UPS sending a report of its own every MS
    // milliseconds beside its answers.
    const bool checkOnly = argc >= 2 && std::string(argv[1]) == "--check";
    int speakEveryMs = 0;
    if (checkOnly && argc == 4 && std::string(argv[2]) == "--speak-every")
        speakEveryMs = std::atoi(argv[3]);
    if (argc > 1 && !(checkOnly && (argc == 2 || speakEveryMs > 0)))
    {
        std::fprintf(stderr, "usage: %s [--check [--speak-every MS]]\n", argv[0]);
        return 2;
    }
    ups::UpsEmulator emulator;
    emulator.addNode(ups::NodeConfig{});
    emulator.setAutoAnswer("hiddev0", AnswerAtOnce);
    if (speakEveryMs > 0)
        emulator.speakEvery("hiddev0", std::chrono::milliseconds(speakEveryMs));
    hardening::ClientOutcome client = hardening::RunClient(checkOnly ? std::vector<std::string>{"--check"}
                                                                     : std::vector<std::string>{});
    for (const std::string& line : client.lines)
        std::printf("%s\n", line.c_str());
    if (!client.exitedNormally || client.exitStatus != 0)
    {
        std::fprintf(stderr, "the benchmark's client failed (exit %d)\n", client.exitStatus);
        return 1;
    }
    if (speakEveryMs > 0)
    {
        const size_t spoken = emulator.reportsSpoken("hiddev0");
        std::printf("reports the UPS sent by itself meanwhile: %zu\n", spoken);
        if (spoken == 0)
            return 1;
    }
    return 0;
}
