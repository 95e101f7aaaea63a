// A test with the emulated UPS behind /dev/usb/hiddev0, the recording log sink, and the device
// object under test; or with several USB devices (UPSes, another vendor's HID device, a printer) at the
// nodes the kernel would number them (Plug, Unplug, Replug).
#pragma once

#include "CapturedStream.h"
#include "Deadline.h"
#include "LibraryLogLines.h"
#include "LogCapture.h"
#include "Probes.h"
#include "UpsEmulator.h"
#include "UsbUps.h"

#include <Poco/ThreadPool.h>
#include <sys/ioctl.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace native
{
using namespace std::chrono_literals;

const char* const kNode = "hiddev0";
const char* const kNodePath = "/dev/usb/hiddev0";
const BYTE kReadReportID = 0x89;
const uint32_t kRowUsage = 0xFF8600FD;
const uint32_t kOtherUsage = 0x00840001;
// Only ever waited in full when something is broken.
const auto kPatience = 20s;
// Generous bound for what must happen promptly, also under valgrind; three times as long under
// the sanitizers, whose instrumented threads a busy machine slows most (a close of 1,008 ms was seen
// under ThreadSanitizer beside two other suites). The plain build keeps the bound that tells a prompt
// call from one that waited the 1.5 s owed-answer bound.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
const long long kPromptlyMs = 3000;
#else
const long long kPromptlyMs = 1000;
#endif

typedef std::array<BYTE, 64> Row;

// aCount records carrying the data bytes aFirst, aFirst + 1, ... (mod 256).
inline ups::Batch Numbered(int aCount, int aFirst, uint32_t aUsage = kRowUsage)
{
    std::vector<uint8_t> bytes;
    for (int i = 0; i < aCount; ++i)
        bytes.push_back(static_cast<uint8_t>(aFirst + i));
    return ups::rowBatch(bytes, aUsage);
}

// The row a reader receives when aBatches were assembled behind the read report ID and aPublished
// bytes published over aStoreBefore.
inline Row ExpectedRow(const std::vector<ups::Batch>& aBatches, size_t aPublished, const Row& aStoreBefore = Row{})
{
    Row row = aStoreBefore;
    std::vector<BYTE> assembled{kReadReportID};
    for (const ups::Batch& batch : aBatches)
        for (const ups::Record& record : batch)
            assembled.push_back(static_cast<BYTE>(record.value & 0xFF));
    for (size_t i = 0; i < aPublished && i < assembled.size(); ++i)
        row[i] = assembled[i];
    return row;
}

// An output report sent on a descriptor of the test's own, as another process's write would be (the
// emulator can hold it inside HIDIOCSREPORT like the library's); the ioctl's answer.
inline int SendOutputReportOn(int aDescriptor)
{
    hiddev_report_info report{};
    report.report_type = HID_REPORT_TYPE_OUTPUT;
    report.report_id = 0x90;
    report.num_fields = 1;
    return ioctl(aDescriptor, HIDIOCSREPORT, &report);
}

// The descriptor that an opening logged, or -1.
inline int LoggedDescriptor(const std::vector<LogLine>& aLines)
{
    const std::string prefix = logline::kOpenedDescriptorPrefix;
    for (const LogLine& line : aLines)
        if (line.text.compare(0, prefix.size(), prefix) == 0)
            return std::stoi(line.text.substr(prefix.size()));
    return -1;
}

class DeviceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        UsbUps::ClearPaths();
        thePoolUsedBefore = Poco::ThreadPool::defaultPool().used();
    }

    void TearDown() override
    {
        Within("closing and destroying the device object", [&] { ups.reset(); });
        UsbUps::ClearPaths();
        EXPECT_TRUE(WaitForPoolUsedAtMost(thePoolUsedBefore)) << "a pool thread stayed busy";
    }

    // Adds the node and enumerates it, so that OpenDevice finds its path.
    void AddEnumeratedNode(const ups::NodeConfig& aConfig = {})
    {
        emulator.addNode(aConfig);
        UPSDiscoveryInfo records[5];
        ASSERT_EQ(UsbUps::EnumPowerDevices(5, reinterpret_cast<UPSDiscoveryInfo**>(records)), 1);
        ASSERT_STREQ(UsbUps::GetPath(), kNodePath);
    }

    // An enumerated node and an open object on it, with the log emptied.
    void OpenUps(const ups::NodeConfig& aConfig = {})
    {
        AddEnumeratedNode(aConfig);
        ups = std::make_unique<UsbUps>("/dev/usb/hiddev0", nullptr);
        CapturedStream stdoutCapture(stdout);
        BOOL opened = Open(*ups);
        stdoutCapture.Take();
        ASSERT_EQ(opened, TRUE);
        descriptor = LoggedDescriptor(log.Lines());
        // The pass is waiting for a write once it has said so.
        ASSERT_TRUE(log.WaitFor(logline::kPassWaits, 1, kPatience));
        log.Clear();
    }

    // Plugs a device in at the node the kernel would give it (the lowest free hiddevN, or lpN for
    // ups::usbPrinter(); the two share one range), under aDevice's name for the emulator's members: that
    // node. E.g. Plug("other", ups::otherVendorHid()) then PlugUps("ups-a", "A") gives hiddev0, hiddev1.
    std::string Plug(const std::string& aDevice, const ups::NodeConfig& aConfig = {})
    {
        return emulator.plug(aDevice, aConfig);
    }

    // A UPS with serial aSerial whose answers name it (ups::namedEchoRow with the serial), plugged in: its node.
    std::string PlugUps(const std::string& aDevice, const std::string& aSerial)
    {
        std::string node = emulator.plug(aDevice, ups::upsWithSerial(aSerial));
        const std::vector<uint8_t> name(aSerial.begin(), aSerial.end());
        emulator.setAutoAnswer(aDevice, [name](const ups::OutputReport& aReport) {
            return std::vector<ups::Batch>{ups::namedEchoRow(aReport, name)};
        });
        return node;
    }

    // The device goes as at a USB unplug: its descriptors fail, its node leaves /dev/usb, its number is free.
    void Unplug(const std::string& aDevice) { emulator.unplugAndRemove(aDevice); }

    // The device comes back as a new one, at the lowest free number then: its node now.
    std::string Replug(const std::string& aDevice) { return emulator.replug(aDevice); }

    // Sends a message and checks that it went out.
    void Write(std::vector<BYTE> aMessage)
    {
        ASSERT_EQ(WriteMessage(*ups, aMessage.data(), static_cast<BYTE>(aMessage.size())), TRUE)
            << Dump(log.Lines());
    }

    // Waits until aCount rows have been published since the log was last emptied.
    bool WaitForPublications(int aCount) { return log.WaitFor(logline::kRowPublished, aCount, kPatience); }
    int Publications() const { return log.Count(logline::kRowPublished); }

    static Row StoreNow()
    {
        Row row;
        UsbUps::CopyRowStore(row.data());
        return row;
    }

    ups::UpsEmulator emulator;
    LogCapture log;
    std::unique_ptr<UsbUps> ups;
    int descriptor = -1;  // of ups, as its opening logged it

private:
    int thePoolUsedBefore = 0;
};

}  // namespace native
