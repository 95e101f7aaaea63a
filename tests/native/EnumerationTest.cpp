// Enumeration of the emulated /dev/usb/: which nodes are probed, the discovery records, the path
// list, the log lines, and every node closed again.
#include "DeviceFixture.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace native
{
namespace
{
// The enumeration takes a pointer to pointers, yet the records it fills lie end to end: the tests
// read records[0], records[1] and so on from the plain array handed in here. The cast only
// satisfies the parameter type, so no table of pointers must be built for the call.
UPSDiscoveryInfo** AsArray(UPSDiscoveryInfo* aRecords)
{
    return reinterpret_cast<UPSDiscoveryInfo**>(aRecords);
}

// Fields other than the name keep the defaults of NodeConfig, and the expected texts rest on them:
// an unchanged node gives "Vid_0b2c&Pid_0001" and the serial "SN0001". A change of those defaults
// breaks most cases below.
ups::NodeConfig Node(const char* aName = kNode)
{
    ups::NodeConfig config;
    config.name = aName;
    return config;
}

// No closing zero is added: "A-1" becomes exactly three bytes, so a case decides for itself how
// the serial ends.
std::vector<uint8_t> Bytes(const std::string& aText)
{
    return std::vector<uint8_t>(aText.begin(), aText.end());
}

// What one enumeration found: a record's device-path text and serial, with the node it came from.
struct Found
{
    std::string devicePath;
    std::string serial;
    std::string node;  // its path in the path list
};

typedef std::vector<std::pair<int, std::string>> Lines;
typedef std::vector<std::string> Names;
typedef std::vector<std::pair<std::string, std::string>> Links;

// The size of `found` is also the count that the enumeration must return, so a case states its
// result once. The constructor gives the last four members defaults, which most cases rely on.
struct EnumerationCase
{
    // The optional arguments go by position: a case that needs only links still has to spell out
    // those before them, as in `{}, 5, {}, {{"hiddev0", "hiddev1"}}`.
    EnumerationCase(const char* aName, std::vector<ups::NodeConfig> aNodes, std::vector<Found> aFound, Lines aLines,
                    Names aNeverOpened = {}, int aRecordsOffered = 5, Names aPlainFiles = {}, Links aLinks = {})
        : name(aName), nodes(std::move(aNodes)), found(std::move(aFound)), lines(std::move(aLines)),
          neverOpened(std::move(aNeverOpened)), recordsOffered(aRecordsOffered), plainFiles(std::move(aPlainFiles)),
          links(std::move(aLinks))
    {
    }

    const char* name;
    std::vector<ups::NodeConfig> nodes;  // added in this order
    std::vector<Found> found;            // the records filled and the path list, in order
    Lines lines;                         // the whole log, in order
    // Checked against the total of openings, because a node that was probed and closed again would
    // already show an open count of 0.
    Names neverOpened;                   // nodes that the enumeration must not touch
    // Keep this at 5 or less: the test holds six records, and the one after the last filled record
    // must exist to be checked.
    int recordsOffered;
    Names plainFiles;  // regular files put in /dev/usb beside the nodes
    Links links;       // links put there: name, target
};

class EnumerationTest : public DeviceTest, public ::testing::WithParamInterface<EnumerationCase>
{
};

// A regular file, or a link, in the emulated /dev/usb (the testbed's folder, never the machine's
// own), taken out again at the end of its test.
class PlainFile
{
public:
    // With a target this makes a symbolic link, otherwise a small text file. A relative target
    // such as "hiddev1" is resolved from the link's own folder, so it means the node beside it. If
    // the constructor throws, the destructor does not run and nothing is removed.
    explicit PlainFile(const std::string& aName, const char* aLinkTarget = nullptr)
    {
        // umockdev sets this variable to the root of its testbed. Without it the path would start
        // at the machine's real /dev, hence the exception before anything is created.
        const char* testbed = std::getenv("UMOCKDEV_DIR");
        if (testbed == nullptr)
            throw std::runtime_error("no emulated /dev");
        thePath = std::string(testbed) + "/dev/usb/" + aName;
        if (aLinkTarget != nullptr)
        {
            if (symlink(aLinkTarget, thePath.c_str()) != 0)
                throw std::runtime_error(thePath + ": " + std::strerror(errno));
            return;
        }
        std::FILE* file = std::fopen(thePath.c_str(), "w");
        if (file == nullptr)
            throw std::runtime_error(thePath + ": " + std::strerror(errno));
        // An ioctl meant for a device fails on a regular file with ENOTTY, which is the error text
        // that the case with the plain "hiddev9" expects in the log.
        std::fputs("not a device\n", file);
        std::fclose(file);
    }
    // Removing a link takes away the link itself and leaves the node it points to.
    ~PlainFile() { std::remove(thePath.c_str()); }
    // A copy would remove the same path a second time, so the test keeps these objects behind
    // unique_ptr.
    PlainFile(const PlainFile&) = delete;
    PlainFile& operator=(const PlainFile&) = delete;

private:
    std::string thePath;
};

// Sets up the nodes, files and links of one case, runs a single enumeration and then compares
// everything it can leave behind: the count, the log, the records, the path list and the open
// descriptors.
TEST_P(EnumerationTest, ProbesEveryUpsNodeInNumberOrderAndFillsOneRecordPerUps)
{
    const EnumerationCase& c = GetParam();
    for (const ups::NodeConfig& node : c.nodes)
        emulator.addNode(node);
    // Lives until the end of the test body, so the files and links are in place during the
    // enumeration and gone before the next case.
    std::vector<std::unique_ptr<PlainFile>> plainFiles;
    for (const std::string& name : c.plainFiles)
        plainFiles.push_back(std::make_unique<PlainFile>(name));
    for (const auto& link : c.links)
        plainFiles.push_back(std::make_unique<PlainFile>(link.first, link.second.c_str()));
    // A leftover entry that the enumeration has to drop. If it survived, GetPath would not be null
    // in the cases that find nothing.
    UsbUps::AddPath("/left/from/before");
    const int descriptorsBefore = OpenDescriptorCount();
    // The text is taken now because a failure is noticed after the enumeration, when the earlier
    // state can no longer be described.
    const std::string descriptorsBeforeText = DescribeDescriptors();
    UPSDiscoveryInfo records[6];
    // The filling is neither zero nor a letter that the expected texts start with, so a record
    // that was written to by mistake shows in its first byte, even when no UPS is found and
    // records[0] is the one checked.
    std::memset(records, 0x5A, sizeof records);

    EXPECT_EQ(UsbUps::EnumPowerDevices(c.recordsOffered, AsArray(records)), static_cast<int>(c.found.size()));

    std::vector<std::pair<int, std::string>> lines;
    for (const LogLine& line : log.Lines())
        lines.emplace_back(line.level, line.text);
    // Comparing the whole list catches a wrong level, a wrong order and any extra line, not just a
    // missing one.
    EXPECT_EQ(lines, c.lines);
    for (size_t i = 0; i < c.found.size(); ++i)
    {
        EXPECT_EQ(std::string(records[i].m_DevicePathInfo), c.found[i].devicePath) << "record " << i;
        EXPECT_EQ(std::string(records[i].m_SerialNumber), c.found[i].serial) << "record " << i;
    }
    EXPECT_EQ(records[c.found.size()].m_DevicePathInfo[0], 0x5A) << "records behind the count are left as they were";
    ASSERT_EQ(UsbUps::GetPath() == nullptr, c.found.empty()) << "the path list holds this enumeration's nodes only";
    if (!c.found.empty())
    {
        // With "hiddev10" added before "hiddev2", this must be /dev/usb/hiddev2: the head of the
        // list follows the node numbers, not the order of adding.
        EXPECT_STREQ(UsbUps::GetPath(), c.found[0].node.c_str()) << "the first UPS is the one opened";
    }
    for (const ups::NodeConfig& node : c.nodes)
        EXPECT_EQ(emulator.openCount(node.name), 0) << node.name << " left open";
    for (const std::string& name : c.neverOpened)
        EXPECT_EQ(emulator.totalOpens(name), 0) << name << " must not be opened";
    EXPECT_TRUE(WaitForDescriptorsAtMost(descriptorsBefore)) << "a descriptor stayed open; before:\n"
                                                         << descriptorsBeforeText << "after:\n" << DescribeDescriptors();
}

// The change is a plain function pointer, so the lambdas passed in cannot capture. They can still
// use kLongSerial because it is a constant at namespace scope.
ups::NodeConfig Configured(void (*aChange)(ups::NodeConfig&), const char* aName = kNode)
{
    ups::NodeConfig config = Node(aName);
    aChange(config);
    return config;
}

// Two nodes with the default serial would give identical records; different serials show which
// node filled which record.
ups::NodeConfig WithSerial(const char* aName, const std::string& aSerial)
{
    ups::NodeConfig config = Node(aName);
    config.serialString = Bytes(aSerial);
    return config;
}

// Another vendor's HID device (a wireless receiver, mode 0600 as before udev gives it a group).
ups::NodeConfig OtherVendorAt(const char* aName)
{
    ups::NodeConfig config = ups::otherVendorHid();
    config.name = aName;
    return config;
}

ups::NodeConfig PrinterAt(const char* aName)
{
    ups::NodeConfig config = ups::usbPrinter();
    config.name = aName;
    return config;
}

// Logged before the node is opened, so it is expected even for a node whose opening then fails
// with ENOENT or EACCES.
std::pair<int, std::string> Opening(const std::string& aPath) { return {LOG_DEBUG, logline::OpeningNode(aPath.c_str())}; }
const std::pair<int, std::string> kOpening = Opening(kNodePath);
const std::pair<int, std::string> kGotInfo{LOG_INFO, logline::kProbeGotInfo};
std::pair<int, std::string> FoundCount(int aCount) { return {LOG_DEBUG, logline::DevicesFound(aCount)}; }
const std::pair<int, std::string> kFoundNone = FoundCount(0);
const std::pair<int, std::string> kFoundOne = FoundCount(1);
// Long enough to overflow the path text but not the serial. The text before the serial has 22
// characters, so 22 + 250 + 1 for the newline makes 273; 254 are kept, which leaves 232 of the S
// and no newline. The serial field still holds all 250, while the case with 256 bytes is cut to
// 255.
const std::string kLongSerial(250, 'S');
// Path text and serial are given apart because they can differ: a cut text stands beside a whole
// serial, and the product number appears in the text alone. That number is signed 16-bit and is
// widened before it is printed, so 0x8001 appears as ffff8001, while 0x00AB is padded to 00ab.
Found Ups0(const std::string& aPathText = "HID\\Vid_0b2c&Pid_0001\\SN0001\n", const std::string& aSerial = "SN0001")
{
    return Found{aPathText, aSerial, kNodePath};
}
// The node's name goes into the path list entry and not into the record's text: UpsAt("hiddev0",
// "A-1") expects "HID\Vid_0b2c&Pid_0001\A-1" with a newline, and /dev/usb/hiddev0.
Found UpsAt(const std::string& aNode, const std::string& aSerial = "SN0001")
{
    return Found{"HID\\Vid_0b2c&Pid_0001\\" + aSerial + "\n", aSerial, "/dev/usb/" + aNode};
}

// Each case lists its log in full, so a node that is passed over without being opened must leave
// no line at all. When one record is offered for two UPSes, the probing stops once it is filled:
// the count is 1 and "hiddev1" is not opened.
INSTANTIATE_TEST_SUITE_P(
    Nodes, EnumerationTest,
    ::testing::Values(
        EnumerationCase{"SupportedDevice", {Node()}, {Ups0()}, {kOpening, kGotInfo, kFoundOne}},
        EnumerationCase{"OnlyHiddev1", {Node("hiddev1")}, {UpsAt("hiddev1")},
                        {Opening("/dev/usb/hiddev1"), kGotInfo, kFoundOne}},
        EnumerationCase{"NoHiddev0UpsAtHiddev3", {Node("hiddev3")}, {UpsAt("hiddev3")},
                        {Opening("/dev/usb/hiddev3"), kGotInfo, kFoundOne}},
        EnumerationCase{"OtherVendorAtHiddev0IsNeverOpened", {OtherVendorAt("hiddev0"), Node("hiddev1")},
                        {UpsAt("hiddev1")}, {Opening("/dev/usb/hiddev1"), kGotInfo, kFoundOne}, {"hiddev0"}},
        EnumerationCase{"OtherVendorAlone", {OtherVendorAt("hiddev0")}, {}, {kFoundNone}, {"hiddev0"}},
        EnumerationCase{"APrinterBesideTheUpsIsNotAHiddevNode", {PrinterAt("lp0"), Node("hiddev1")}, {UpsAt("hiddev1")},
                        {Opening("/dev/usb/hiddev1"), kGotInfo, kFoundOne}, {"lp0"}},
        EnumerationCase{"TwoUpses", {WithSerial("hiddev0", "A-1"), WithSerial("hiddev1", "B-2")},
                        {UpsAt("hiddev0", "A-1"), UpsAt("hiddev1", "B-2")},
                        {kOpening, kGotInfo, Opening("/dev/usb/hiddev1"), kGotInfo, FoundCount(2)}},
        EnumerationCase{"NumberOrderNotListingOrder", {WithSerial("hiddev10", "TEN"), WithSerial("hiddev2", "TWO")},
                        {UpsAt("hiddev2", "TWO"), UpsAt("hiddev10", "TEN")},
                        {Opening("/dev/usb/hiddev2"), kGotInfo, Opening("/dev/usb/hiddev10"), kGotInfo, FoundCount(2)}},
        EnumerationCase{"FewerRecordsOfferedThanUpses", {WithSerial("hiddev0", "A-1"), WithSerial("hiddev1", "B-2")},
                        {UpsAt("hiddev0", "A-1")}, {kOpening, kGotInfo, kFoundOne}, {"hiddev1"}, 1},
        EnumerationCase{"NodeGoneBetweenListingAndOpen",
                        {Configured([](ups::NodeConfig& n) { n.openErrno = ENOENT; }), Node("hiddev1")},
                        {UpsAt("hiddev1")},
                        {kOpening,
                         {LOG_ERROR, logline::NodeNotOpened(kNodePath)},
                         {LOG_ERROR, std::strerror(ENOENT)},
                         Opening("/dev/usb/hiddev1"),
                         kGotInfo,
                         kFoundOne}},
        EnumerationCase{"AFileThatIsNoDeviceIsProbedAndSkipped", {Node("hiddev0")}, {Ups0()},
                        {kOpening, kGotInfo, Opening("/dev/usb/hiddev9"),
                         {LOG_ERROR, logline::ProbeInfoNotRead(std::strerror(ENOTTY))}, kFoundOne},
                        {}, 5, {"hiddev9"}},
        EnumerationCase{"ALinkToANodeIsThatNodeOnce", {Node("hiddev1")}, {UpsAt("hiddev1")},
                        {Opening("/dev/usb/hiddev1"), kGotInfo, kFoundOne}, {}, 5, {}, {{"hiddev0", "hiddev1"}}},
        EnumerationCase{"AnOldCopyIsNotANode", {Node("hiddev0.old"), Node("hiddev1")}, {UpsAt("hiddev1")},
                        {Opening("/dev/usb/hiddev1"), kGotInfo, kFoundOne}, {"hiddev0.old"}},
        EnumerationCase{"NodeCannotBeOpened",
                        {Configured([](ups::NodeConfig& n) { n.openErrno = EACCES; })},
                        {},
                        {kOpening,
                         {LOG_ERROR, logline::NodeNotOpened(kNodePath)},
                         {LOG_ERROR, std::strerror(EACCES)},
                         kFoundNone}},
        EnumerationCase{"DeviceInformationFails",
                        {Configured([](ups::NodeConfig& n) { n.devinfoErrno = EIO; })},
                        {},
                        {kOpening, {LOG_ERROR, logline::ProbeInfoNotRead(std::strerror(EIO))}, kFoundNone}},
        EnumerationCase{"NoSerialUsage", {Configured([](ups::NodeConfig& n) { n.serialUsage = false; })},
                        {Ups0("HID\\Vid_0b2c&Pid_0001\\Unknown\n", "Unknown")}, {kOpening, kGotInfo, kFoundOne}},
        EnumerationCase{"NoSerialString", {Configured([](ups::NodeConfig& n) { n.serialString.reset(); })},
                        {Ups0("HID\\Vid_0b2c&Pid_0001\\Unknown\n", "Unknown")}, {kOpening, kGotInfo, kFoundOne}},
        EnumerationCase{"SmallProductID", {Configured([](ups::NodeConfig& n) { n.product = 0x00AB; })},
                        {Ups0("HID\\Vid_0b2c&Pid_00ab\\SN0001\n")}, {kOpening, kGotInfo, kFoundOne}},
        EnumerationCase{"HighProductID",
                        {Configured([](ups::NodeConfig& n) { n.product = static_cast<int16_t>(0x8001); })},
                        {Ups0("HID\\Vid_0b2c&Pid_ffff8001\\SN0001\n")}, {kOpening, kGotInfo, kFoundOne}},
        EnumerationCase{"LongSerialCutsThePathText",
                        {Configured([](ups::NodeConfig& n) { n.serialString = Bytes(kLongSerial); })},
                        {Ups0("HID\\Vid_0b2c&Pid_0001\\" + std::string(254 - 22, 'S'), kLongSerial)},
                        {kOpening, kGotInfo, kFoundOne}},
        EnumerationCase{"UnterminatedSerialIsBounded",
                        {Configured([](ups::NodeConfig& n) { n.serialString = std::vector<uint8_t>(256, 'Z'); })},
                        {Ups0("HID\\Vid_0b2c&Pid_0001\\" + std::string(254 - 22, 'Z'), std::string(255, 'Z'))},
                        {kOpening, kGotInfo, kFoundOne}},
        EnumerationCase{"SerialBytesAreKeptAsGiven",
                        {Configured([](ups::NodeConfig& n) { n.serialString = std::vector<uint8_t>{0xFF, 'A', 0xC3}; })},
                        {Ups0("HID\\Vid_0b2c&Pid_0001\\\xFF" "A\xC3\n", "\xFF" "A\xC3")},
                        {kOpening, kGotInfo, kFoundOne}}),
    [](const auto& info) { return std::string(info.param.name); });

class EnumerationCallTest : public DeviceTest
{
};

// No node is added here. The message differs from the "found 0" line that is logged when the
// folder exists but holds no UPS.
TEST_F(EnumerationCallTest, NoDeviceDirectoryLogsOnlyThatNothingIsAttached)
{
    UsbUps::AddPath("/left/from/before");
    UPSDiscoveryInfo records[5];
    EXPECT_EQ(UsbUps::EnumPowerDevices(5, AsArray(records)), 0);
    // Must be an ASSERT: the next lines read the first log line, which would not exist in an empty
    // log.
    ASSERT_EQ(log.Lines().size(), 1u) << Dump(log.Lines());
    EXPECT_EQ(log.Lines()[0].text, logline::kNoDevicesAttached);
    EXPECT_EQ(log.Lines()[0].level, LOG_INFO);
    EXPECT_EQ(UsbUps::GetPath(), nullptr);
}

TEST_F(EnumerationCallTest, RefusedArgumentsEmptyThePathListWithoutProbing)
{
    // A UPS that could be found is present, so the zero openings at the end come from the refused
    // arguments and not from an empty bus.
    emulator.addNode({});
    UPSDiscoveryInfo records[5];
    UsbUps::AddPath("/left/from/before");
    EXPECT_EQ(UsbUps::EnumPowerDevices(0, AsArray(records)), 0);
    EXPECT_EQ(UsbUps::GetPath(), nullptr);
    // The first refusal has emptied the list, so an entry is put back for the second one to have
    // something to clear.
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
    // Both records were filled as raw memory, so comparing them byte for byte covers every field
    // and any padding.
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

    // With the node still attached, an old entry and a fresh one look the same through GetPath.
    // Only after the node is gone does an empty list prove that earlier paths are not carried
    // over.
    emulator.removeNode(kNode);
    EXPECT_EQ(UsbUps::EnumPowerDevices(5, AsArray(records)), 0);
    EXPECT_EQ(UsbUps::GetPath(), nullptr) << "the second enumeration's paths only";
    EXPECT_EQ(emulator.openCount(kNode), 0);
}

// A discovery makes its new path list aside: an opening on another thread while it probes opens
// the UPS of the last list, and the new list takes its place at the end.
TEST_F(EnumerationCallTest, AnOpeningDuringADiscoveryOpensTheLastListsUps)
{
    emulator.addNode({});
    UPSDiscoveryInfo records[5];
    ASSERT_EQ(UsbUps::EnumPowerDevices(5, AsArray(records)), 1);
    ups::NodeConfig second = Node("hiddev1");
    emulator.addNode(second);

    // The two promises fix the order of the threads: `held` tells the test that the discovery is
    // in the middle of its probing, and `release` lets it go on once the opening has been made.
    std::promise<void> held;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    const std::string holdAt = logline::OpeningNode("/dev/usb/hiddev1");
    // Runs inside the log call, so blocking here stops the discovery just before it opens hiddev1.
    // `done` keeps a repeated line from setting the promise twice, which would throw. The wait is
    // bounded because a failed ASSERT leaves the test without a release, and the destructor of the
    // async future then waits for the discovery to end.
    log.SetHook([&, done = false](const LogLine& line) mutable {
        if (done || line.text != holdAt)
            return;
        done = true;
        held.set_value();
        released.wait_for(kPatience);
    });
    std::future<int> discovery = std::async(std::launch::async, [&] {
        // The thread has records of its own, so it shares no buffer with the test's thread.
        UPSDiscoveryInfo own[5];
        return UsbUps::EnumPowerDevices(5, AsArray(own));
    });
    ASSERT_EQ(held.get_future().wait_for(kPatience), std::future_status::ready) << "the discovery reached hiddev1";
    EXPECT_STREQ(UsbUps::GetPath(), kNodePath) << "the last list, while the new one is made";
    // No path is given, so the opening takes its node from the path list, which is what this test
    // is about.
    ups = std::make_unique<UsbUps>(nullptr, nullptr);
    CapturedStream quiet(stdout);
    // The result is kept and checked later: leaving the test at this point would keep the
    // discovery held until its wait runs out.
    const BOOL opened = Open(*ups);
    release.set_value();
    ASSERT_EQ(discovery.wait_for(kPatience), std::future_status::ready) << "the discovery ended";
    // The hook refers to local variables of this test, while the log outlives them. It is taken
    // out once the discovery has ended and before those variables go.
    log.SetHook({});
    quiet.Take();
    EXPECT_EQ(opened, TRUE) << Dump(log.Lines());
    // Valid only after the discovery has ended: its own probe of the node is closed by then, so
    // the one descriptor left belongs to the opened object.
    EXPECT_EQ(emulator.openCount(kNode), 1) << "the opening took the last list's UPS";
    EXPECT_EQ(discovery.get(), 2);
    EXPECT_STREQ(UsbUps::GetPath(), kNodePath);
}

}  // namespace
}  // namespace native
