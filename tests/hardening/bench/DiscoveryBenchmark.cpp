// The discovery benchmark: what one discovery (EnumPowerDevices) costs on the emulated /dev/usb with one
// node, and with sixteen (fifteen other vendors' HID devices, which sysfs lets it pass over unopened, and
// the UPS last; then sixteen UPSes, every one opened and asked for its serial). Prints the median and the
// slowest of each layout. With --check it runs each layout a few times for its records alone (the test
// hardening_bench_discovery): every UPS found, in node order, with its own serial.
#include "UpsEmulator.h"
#include "UsbUps.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

struct Layout
{
    const char* name;
    int others;  // other vendors' nodes first
    int upses;   // then this many UPSes
};

const Layout kLayouts[] = {{"1 node (the UPS)", 0, 1},
                           {"16 nodes (15 other vendors, then the UPS)", 15, 1},
                           {"16 nodes (16 UPSes)", 0, 16}};

std::string SerialOf(int aUps)
{
    return "BENCH-" + std::to_string(aUps);
}

// Runs one layout aRuns times; false when a discovery found other records than the layout's UPSes.
bool Measure(const Layout& aLayout, int aRuns, bool aPrint)
{
    ups::UpsEmulator emulator;
    int node = 0;
    for (int i = 0; i < aLayout.others; ++i, ++node)
    {
        ups::NodeConfig other;
        other.name = "hiddev" + std::to_string(node);
        other.vendor = 0x046d;
        emulator.addNode(other);
    }
    for (int i = 0; i < aLayout.upses; ++i, ++node)
    {
        ups::NodeConfig config;
        config.name = "hiddev" + std::to_string(node);
        const std::string serial = SerialOf(i);
        config.serialString = std::vector<uint8_t>(serial.begin(), serial.end());
        emulator.addNode(config);
    }
    std::vector<double> samples;
    std::vector<UPSDiscoveryInfo> records(static_cast<size_t>(aLayout.upses));
    for (int run = 0; run < aRuns; ++run)
    {
        const Clock::time_point start = Clock::now();
        const int found = UsbUps::EnumPowerDevices(aLayout.upses, reinterpret_cast<UPSDiscoveryInfo**>(records.data()));
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (found != aLayout.upses)
        {
            std::fprintf(stderr, "%s: found %d UPSes, not %d\n", aLayout.name, found, aLayout.upses);
            return false;
        }
        for (int i = 0; i < found; ++i)
            if (SerialOf(i) != records[static_cast<size_t>(i)].m_SerialNumber)
            {
                std::fprintf(stderr, "%s: record %d has the serial %s\n", aLayout.name, i,
                             records[static_cast<size_t>(i)].m_SerialNumber);
                return false;
            }
    }
    std::sort(samples.begin(), samples.end());
    if (aPrint)
        std::printf("discovery, %-45s median %.3f ms, slowest %.3f ms (%d runs)\n", aLayout.name,
                    samples[samples.size() / 2], samples.back(), aRuns);
    return true;
}
}  // namespace

int main(int argc, char** argv)
{
    const bool checkOnly = argc == 2 && std::strcmp(argv[1], "--check") == 0;
    if (argc > 1 && !checkOnly)
    {
        std::fprintf(stderr, "usage: %s [--check]\n", argv[0]);
        return 2;
    }
    for (const Layout& layout : kLayouts)
        if (!Measure(layout, checkOnly ? 5 : 200, !checkOnly))
            return 1;
    return 0;
}
