// Enumeration of the emulated /dev/usb/: which nodes are probed, the discovery records, the path
// list, the log lines, and every node closed again.
#include "DeviceFixture.h"

#include <cerrno>
#include <cstring>

namespace native
{
namespace
{
UPSDiscoveryInfo** AsArray(UPSDiscoveryInfo* aRecords)
{
    return reinterpret_cast<UPSDiscoveryInfo**>(aRecords);
}

ups::NodeConfig Node(const char* aName = kNode)
{
    ups::NodeConfig config;
    config.name = aName;
    return config;
}

std::vector<uint8_t> Bytes(const std::string& aText)
{
    return std::vector<uint8_t>(aText.begin(), aText.end());
}

struct EnumerationCase
{
    const char* name;
    std::vector<ups::NodeConfig> nodes;
    int found;
    std::vector<std::pair<int, std::string>> lines;  // the whole log, in order
    std::string devicePath;                          // of record 0 when found
    std::string serial;
};

class EnumerationTest : public DeviceTest, public ::testing::WithParamInterface<EnumerationCase>
{
};

TEST_P(EnumerationTest, ProbesHiddev0AndFillsOneRecordPerSupportedDevice)
{
    const EnumerationCase& c = GetParam();
    for (const ups::NodeConfig& node : c.nodes)
        emulator.addNode(node);
    UsbUps::AddPath("/left/from/before");
    const int descriptorsBefore = OpenDescriptorCount();
    const std::string descriptorsBeforeText = DescribeDescriptors();
    UPSDiscoveryInfo records[5];
    std::memset(records, 0x5A, sizeof records);

    EXPECT_EQ(UsbUps::EnumPowerDevices(5, AsArray(records)), c.found);

    std::vector<std::pair<int, std::string>> lines;
    for (const LogLine& line : log.Lines())
        lines.emplace_back(line.level, line.text);
    EXPECT_EQ(lines, c.lines);
    if (c.found == 1)
    {
        EXPECT_EQ(std::string(records[0].m_DevicePathInfo), c.devicePath);
        EXPECT_EQ(std::string(records[0].m_SerialNumber), c.serial);
        ASSERT_NE(UsbUps::GetPath(), nullptr);
        EXPECT_STREQ(UsbUps::GetPath(), kNodePath);
        EXPECT_EQ(emulator.ioctlCount(kNode, HIDIOCINITREPORT), 1);
        EXPECT_EQ(records[1].m_DevicePathInfo[0], 0x5A) << "records behind the count are left as they were";
    }
    else
    {
        EXPECT_EQ(UsbUps::GetPath(), nullptr) << "the path list is emptied first";
        EXPECT_EQ(records[0].m_DevicePathInfo[0], 0x5A) << "no record is written";
    }
    for (const ups::NodeConfig& node : c.nodes)
    {
        EXPECT_EQ(emulator.openCount(node.name), 0) << node.name << " left open";
        if (node.name != kNode)
        {
            EXPECT_EQ(emulator.totalOpens(node.name), 0) << node.name << " is never probed";
        }
    }
    EXPECT_TRUE(WaitForDescriptorsAtMost(descriptorsBefore)) << "a descriptor stayed open; before:\n"
                                                         << descriptorsBeforeText << "after:\n" << DescribeDescriptors();
}

ups::NodeConfig Configured(void (*aChange)(ups::NodeConfig&))
{
    ups::NodeConfig config = Node();
    aChange(config);
    return config;
}

const std::pair<int, std::string> kOpening{LOG_DEBUG, logline::OpeningNode(kNodePath)};
const std::pair<int, std::string> kGotInfo{LOG_INFO, logline::kProbeGotInfo};
const std::pair<int, std::string> kFoundNone{LOG_DEBUG, logline::DevicesFound(0)};
const std::pair<int, std::string> kFoundOne{LOG_DEBUG, logline::DevicesFound(1)};
const std::string kLongSerial(250, 'S');

INSTANTIATE_TEST_SUITE_P(
    Nodes, EnumerationTest,
    ::testing::Values(
        EnumerationCase{"SupportedDevice", {Node()}, 1, {kOpening, kGotInfo, kFoundOne},
                        "HID\\Vid_0b2c&Pid_0001\\SN0001\n", "SN0001"},
        EnumerationCase{"OnlyHiddev1", {Node("hiddev1")}, 0, {kFoundNone}, "", ""},
        EnumerationCase{"Hiddev1BesideHiddev0IsNotProbed", {Node("hiddev1"), Node()}, 1,
                        {kOpening, kGotInfo, kFoundOne}, "HID\\Vid_0b2c&Pid_0001\\SN0001\n", "SN0001"},
        EnumerationCase{"NodeCannotBeOpened",
                        {Configured([](ups::NodeConfig& n) { n.openErrno = EACCES; })},
                        0,
                        {kOpening,
                         {LOG_ERROR, logline::NodeNotOpened(kNodePath)},
                         {LOG_ERROR, std::strerror(EACCES)},
                         kFoundNone},
                        "",
                        ""},
        EnumerationCase{"DeviceInformationFails",
                        {Configured([](ups::NodeConfig& n) { n.devinfoErrno = EIO; })},
                        0,
                        {kOpening, {LOG_ERROR, logline::ProbeInfoNotRead(std::strerror(EIO))},
                         kFoundNone},
                        "",
                        ""},
        EnumerationCase{"OtherVendor", {Configured([](ups::NodeConfig& n) { n.vendor = 0x1234; })}, 0,
                        {kOpening, kGotInfo, kFoundNone}, "", ""},
        EnumerationCase{"NoSerialUsage", {Configured([](ups::NodeConfig& n) { n.serialUsage = false; })}, 1,
                        {kOpening, kGotInfo, kFoundOne}, "HID\\Vid_0b2c&Pid_0001\\Unknown\n", "Unknown"},
        EnumerationCase{"NoSerialString", {Configured([](ups::NodeConfig& n) { n.serialString.reset(); })}, 1,
                        {kOpening, kGotInfo, kFoundOne}, "HID\\Vid_0b2c&Pid_0001\\Unknown\n", "Unknown"},
        EnumerationCase{"SmallProductID", {Configured([](ups::NodeConfig& n) { n.product = 0x00AB; })}, 1,
                        {kOpening, kGotInfo, kFoundOne}, "HID\\Vid_0b2c&Pid_00ab\\SN0001\n", "SN0001"},
        EnumerationCase{"HighProductID",
                        {Configured([](ups::NodeConfig& n) { n.product = static_cast<int16_t>(0x8001); })}, 1,
                        {kOpening, kGotInfo, kFoundOne}, "HID\\Vid_0b2c&Pid_ffff8001\\SN0001\n", "SN0001"},
        EnumerationCase{"LongSerialCutsThePathText",
                        {Configured([](ups::NodeConfig& n) { n.serialString = Bytes(kLongSerial); })}, 1,
                        {kOpening, kGotInfo, kFoundOne}, "HID\\Vid_0b2c&Pid_0001\\" + std::string(254 - 22, 'S'),
                        kLongSerial},
        EnumerationCase{"UnterminatedSerialIsBounded",
                        {Configured([](ups::NodeConfig& n) { n.serialString = std::vector<uint8_t>(256, 'Z'); })}, 1,
                        {kOpening, kGotInfo, kFoundOne}, "HID\\Vid_0b2c&Pid_0001\\" + std::string(254 - 22, 'Z'),
                        std::string(255, 'Z')},
        EnumerationCase{"SerialBytesAreKeptAsGiven",
                        {Configured([](ups::NodeConfig& n) { n.serialString = std::vector<uint8_t>{0xFF, 'A', 0xC3}; })},
                        1, {kOpening, kGotInfo, kFoundOne}, "HID\\Vid_0b2c&Pid_0001\\\xFF" "A\xC3\n",
                        "\xFF" "A\xC3"}),
    [](const auto& info) { return std::string(info.param.name); });

class EnumerationCallTest : public DeviceTest
{
};

TEST_F(EnumerationCallTest, NoDeviceDirectoryLogsOnlyThatNothingIsAttached)
{
    UsbUps::AddPath("/left/from/before");
    UPSDiscoveryInfo records[5];
    EXPECT_EQ(UsbUps::EnumPowerDevices(5, AsArray(records)), 0);
    ASSERT_EQ(log.Lines().size(), 1u) << Dump(log.Lines());
    EXPECT_EQ(log.Lines()[0].text, logline::kNoDevicesAttached);
    EXPECT_EQ(log.Lines()[0].level, LOG_INFO);
    EXPECT_EQ(UsbUps::GetPath(), nullptr);
}

TEST_F(EnumerationCallTest, RefusedArgumentsEmptyThePathListWithoutProbing)
{
    emulator.addNode({});
    UPSDiscoveryInfo records[5];
    UsbUps::AddPath("/left/from/before");
    EXPECT_EQ(UsbUps::EnumPowerDevices(0, AsArray(records)), 0);
    EXPECT_EQ(UsbUps::GetPath(), nullptr);
    UsbUps::AddPath("/left/from/before");
    EXPECT_EQ(UsbUps::EnumPowerDevices(5, nullptr), 0);
    EXPECT_EQ(UsbUps::GetPath(), nullptr);
    EXPECT_EQ(log.Size(), 0u) << Dump(log.Lines());
    EXPECT_EQ(emulator.totalOpens(kNode), 0);
}

TEST_F(EnumerationCallTest, ArrayOfOneFillsExactlyOneRecord)
{
    emulator.addNode({});
    UPSDiscoveryInfo records[2];
    std::memset(records, 0x5A, sizeof records);
    EXPECT_EQ(UsbUps::EnumPowerDevices(1, AsArray(records)), 1);
    EXPECT_STREQ(records[0].m_DevicePathInfo, "HID\\Vid_0b2c&Pid_0001\\SN0001\n");
    UPSDiscoveryInfo untouched;
    std::memset(&untouched, 0x5A, sizeof untouched);
    EXPECT_EQ(std::memcmp(&records[1], &untouched, sizeof untouched), 0);
}

TEST_F(EnumerationCallTest, EachEnumerationStartsTheListAfresh)
{
    emulator.addNode({});
    UPSDiscoveryInfo records[5];
    EXPECT_EQ(UsbUps::EnumPowerDevices(5, AsArray(records)), 1);
    EXPECT_EQ(UsbUps::EnumPowerDevices(5, AsArray(records)), 1);
    EXPECT_STREQ(UsbUps::GetPath(), kNodePath);
    EXPECT_EQ(emulator.totalOpens(kNode), 2);

    emulator.removeNode(kNode);
    EXPECT_EQ(UsbUps::EnumPowerDevices(5, AsArray(records)), 0);
    EXPECT_EQ(UsbUps::GetPath(), nullptr) << "the second enumeration's paths only";
    EXPECT_EQ(emulator.openCount(kNode), 0);
}

}  // namespace
}  // namespace native
