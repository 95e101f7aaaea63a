// Opening and closing a device object on the emulated UPS, and the attribute query of opening.
#include "DeviceFixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

// Free functions of the device core that opening uses.
BOOL HidD_GetAttributes(int HidDeviceObject_handle, PHIDD_ATTRIBUTES Attributes);
// Declared by hand because the tests call it directly, so a change of its parameter types in the
// core shows up here as a link error, not a compile error.
int getUpsCapabilities(int aDeviceHandle);

namespace native
{
namespace
{
// The lines of opening and closing, without those of the listening pass, which runs beside them.
std::vector<LogLine> WithoutPassLines(std::vector<LogLine> aLines)
{
    // remove_if keeps the remaining lines in their order, which the callers compare line by line.
    // A pass may log at any moment between the other lines, so its lines would make an exact
    // comparison fail at random.
    aLines.erase(std::remove_if(aLines.begin(), aLines.end(),
                                [](const LogLine& line) { return line.text == logline::kPassWaits || line.text == logline::kPassWakes; }),
                 aLines.end());
    return aLines;
}

// Pairs of plain values let one EXPECT_EQ check the number, order, level and text of the lines
// together.
std::vector<std::pair<int, std::string>> LevelsAndTexts(const std::vector<LogLine>& aLines)
{
    std::vector<std::pair<int, std::string>> result;
    for (const LogLine& line : aLines)
        result.emplace_back(line.level, line.text);
    return result;
}

class OpenCloseTest : public DeviceTest
{
};

TEST_F(OpenCloseTest, OpeningReadsTheIdsStartsListeningAndSettlesTheReportIds)
{
    ups::NodeConfig config;
    config.product = 0x0042;
    config.version = 0x0203;
    AddEnumeratedNode(config);
    // The path given here differs from the enumerated node's on purpose. The open count below
    // shows that opening goes by the enumerated path and not by this argument.
    ups = std::make_unique<UsbUps>("/not/the/path/opened", nullptr);
    // Drops what enumeration and construction logged, so that the exact list below starts with the
    // opening.
    log.Clear();
    CapturedStream stdoutCapture(stdout);
    BOOL opened = Open(*ups);
    std::string out = stdoutCapture.Take();

    ASSERT_EQ(opened, TRUE);
    // The pass line comes from the listening thread and may arrive after Open has returned, so the
    // test waits for it before it reads the log.
    ASSERT_TRUE(log.WaitFor(logline::kPassWaits, 1, kPatience)) << "the listening task runs";
    EXPECT_TRUE(ups->IsDeviceOpen());
    EXPECT_EQ(ups->getVendorID(), 0x0B2C);
    EXPECT_EQ(ups->getProductID(), 0x0042);
    EXPECT_EQ(emulator.openCount(kNode), 1) << "the enumerated node is the one opened";

    // Only the start of the output is compared, so anything the running task prints later does not
    // matter.
    const std::string opening = std::string(printed::kUsingSelect) + printed::kUsingSelect + printed::kTaskConstructed;
    EXPECT_EQ(out.substr(0, opening.size()), opening);

    std::vector<LogLine> lines = WithoutPassLines(log.Lines());
    // The descriptor's number differs from run to run, so it is read out of the log and put back
    // into the expected line.
    int descriptor = LoggedDescriptor(lines);
    EXPECT_GE(descriptor, 0);
    // The whole sequence is fixed, levels included: a line added, dropped or moved in the opening
    // must be changed here too. The version is expected as a decimal number: 0x0203 is 2 * 256 + 3
    // = 515.
    std::vector<std::pair<int, std::string>> expected{
        {LOG_DEBUG, logline::OpenedDescriptor(descriptor)},
        {LOG_DEBUG, logline::kDeviceInfoHeader},
        {LOG_DEBUG, logline::DeviceInfoBusnum(1)},
        {LOG_DEBUG, logline::DeviceInfoBustype(3)},
        {LOG_DEBUG, logline::DeviceInfoDevnum(2)},
        {LOG_DEBUG, logline::DeviceInfoIfnum(0)},
        {LOG_DEBUG, logline::DeviceInfoVendor(0x0b2c)},
        {LOG_DEBUG, logline::DeviceInfoProduct(0x0042)},
        {LOG_DEBUG, logline::DeviceInfoVersion(515)},
        {LOG_DEBUG, logline::DeviceInfoApplications(1)},
        {LOG_DEBUG, logline::kCapabilitiesQueried},
        {LOG_DEBUG, logline::kTaskInitializing},
        {LOG_INFO, logline::kTaskStarted},
        {LOG_DEBUG, logline::kReportIdsDefaulted},
        {LOG_DEBUG, logline::ReportIds(0x90, 0x89)}};
    EXPECT_EQ(LevelsAndTexts(lines), expected);
}

TEST_F(OpenCloseTest, OpeningAnOpenObjectChangesNothing)
{
    OpenUps();
    // The total already counts earlier openings, the enumeration's among them, so the test
    // compares it before and after instead of with a fixed number.
    const int opens = emulator.totalOpens(kNode);
    CapturedStream stdoutCapture(stdout);
    EXPECT_EQ(Open(*ups), TRUE);
    std::string out = stdoutCapture.Take();
    EXPECT_EQ(out, printed::kUsingSelect) << "no second task is constructed";
    // The comparison is exact, so it also shows that the second call neither queries the device
    // again nor settles the report IDs again.
    std::vector<std::string> expected{logline::kAlreadyOpen};
    EXPECT_EQ(log.Texts(), expected);
    EXPECT_EQ(emulator.totalOpens(kNode), opens);
    EXPECT_TRUE(ups->IsDeviceOpen());
}

TEST_F(OpenCloseTest, FailedAttributeQueryStillOpensWithZeroIds)
{
    ups::NodeConfig config;
    // Only the device info query fails on this node. Opening it still works, which is why the
    // object ends up open with both IDs at 0.
    config.devinfoErrno = EIO;
    emulator.addNode(config);
    UsbUps::AddPath(kNodePath);  // the enumeration would skip such a node
    ups = std::make_unique<UsbUps>(nullptr, nullptr);
    log.Clear();
    CapturedStream stdoutCapture(stdout);
    BOOL opened = Open(*ups);
    stdoutCapture.Take();

    EXPECT_EQ(opened, TRUE);
    EXPECT_TRUE(log.WaitFor(logline::kPassWaits, 1, kPatience));
    EXPECT_EQ(ups->getVendorID(), 0);
    EXPECT_EQ(ups->getProductID(), 0);
    // The expected text is built with strerror, so it follows the C library's wording instead of a
    // copy kept here.
    std::string error = logline::DeviceInfoNotRead(std::strerror(EIO));
    EXPECT_EQ(log.LevelOf(error), LOG_ERROR) << Dump(log.Lines());
    // The header belongs to a successful query, so a failed one must leave only its error line and
    // none of the fields.
    EXPECT_FALSE(log.Contains(logline::kDeviceInfoHeader));
    EXPECT_TRUE(log.Contains(logline::ReportIds(0x90, 0x89)));
}

struct UnopenableCase
{
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores and must be unique in the table.
    const char* name;
    int err;
};

class UnopenableNodeTest : public DeviceTest, public ::testing::WithParamInterface<UnopenableCase>
{
};

TEST_P(UnopenableNodeTest, FailsWithThePerrorLineAndNothingLogged)
{
    ups::NodeConfig config;
    config.openErrno = GetParam().err;
    emulator.addNode(config);
    UsbUps::AddPath(kNodePath);
    ups = std::make_unique<UsbUps>(nullptr, nullptr);
    log.Clear();
    // The process holds other descriptors too, so a leak is judged against this count, taken just
    // before the opening.
    const int descriptorsBefore = OpenDescriptorCount();

    CapturedStream stdoutCapture(stdout);
    CapturedStream stderrCapture(stderr);
    BOOL opened = Open(*ups);
    std::string err = stderrCapture.Take();
    std::string out = stdoutCapture.Take();

    EXPECT_EQ(opened, FALSE);
    EXPECT_FALSE(ups->IsDeviceOpen());
    // The line is expected on stderr, where perror writes, and ends with the text of the errno
    // that the emulated node gave.
    EXPECT_EQ(err, printed::NodeNotOpened(std::strerror(GetParam().err)));
    EXPECT_EQ(out, printed::kUsingSelect);
    EXPECT_EQ(log.Size(), 0u) << "nothing goes to the sink, not even a close:\n" << Dump(log.Lines());
    EXPECT_TRUE(WaitForDescriptorsAtMost(descriptorsBefore)) << DescribeDescriptors();
}

INSTANTIATE_TEST_SUITE_P(Errors, UnopenableNodeTest,
                         ::testing::Values(UnopenableCase{"NoPermission", EACCES}, UnopenableCase{"Busy", EBUSY}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpenCloseTest, NodeGoneSinceEnumerationFailsToOpen)
{
    AddEnumeratedNode();
    // The path was stored while the node existed, so opening still tries it and meets a node that
    // is gone.
    emulator.removeNode(kNode);
    ups = std::make_unique<UsbUps>(nullptr, nullptr);
    CapturedStream stdoutCapture(stdout);
    CapturedStream stderrCapture(stderr);
    BOOL opened = Open(*ups);
    std::string err = stderrCapture.Take();
    stdoutCapture.Take();
    EXPECT_EQ(opened, FALSE);
    // rfind with position 0 can match only at the start, so this is a prefix check. The errno text
    // behind the prefix is left open.
    EXPECT_EQ(err.rfind(printed::kNodeNotOpenedPrefix, 0), 0u) << err;
}

TEST_F(OpenCloseTest, SeveralObjectsAllOpenTheFirstPathEachWithItsOwnDescriptor)
{
    AddEnumeratedNode();
    // The two constructors get different paths and names, yet both objects must open the same
    // node.
    UsbUps first("/dev/usb/hiddev7", "A");
    UsbUps second(nullptr, nullptr);
    ASSERT_EQ(emulator.totalOpens(kNode), 1) << "the enumeration's opening";
    ASSERT_EQ(emulator.openCount(kNode), 0) << "the enumeration's descriptor is gone";
    const int descriptorsBefore = OpenDescriptorCount();
    log.Clear();
    CapturedStream stdoutCapture(stdout);
    BOOL firstOpened = Open(first);
    EXPECT_TRUE(log.WaitFor(logline::kPassWaits, 1, kPatience));
    std::vector<LogLine> firstLines = log.Lines();
    // Splits the log between the two openings, so that each search for a descriptor below sees
    // only its own object's lines.
    log.Clear();
    BOOL secondOpened = Open(second);
    EXPECT_TRUE(log.WaitFor(logline::kPassWaits, 1, kPatience));
    std::vector<LogLine> secondLines = log.Lines();
    stdoutCapture.Take();

    EXPECT_EQ(firstOpened, TRUE);
    EXPECT_EQ(secondOpened, TRUE);
    // One opening by the enumeration and one by each object make 3 in total, of which the objects'
    // 2 are still open.
    EXPECT_EQ(emulator.totalOpens(kNode), 3);
    EXPECT_EQ(emulator.openCount(kNode), 2);
    EXPECT_NE(LoggedDescriptor(firstLines), LoggedDescriptor(secondLines));
    // Both are closed by hand because their destructors would run only after the descriptor check
    // below.
    Close(first);
    Close(second);
    EXPECT_TRUE(WaitForDescriptorsAtMost(descriptorsBefore)) << DescribeDescriptors();
}

TEST_F(OpenCloseTest, ClosingStopsListeningClosesTheNodeAndKeepsTheIds)
{
    OpenUps();
    // Taken while the listening task still occupies its thread, so one thread fewer is expected
    // after the close.
    const int poolUsedOpen = Poco::ThreadPool::defaultPool().used();
    CapturedStream stdoutCapture(stdout);
    long long elapsed = MillisecondsOf([&] { Close(*ups); });
    std::string out = stdoutCapture.Take();

    EXPECT_LT(elapsed, kPromptlyMs);
    EXPECT_FALSE(ups->IsDeviceOpen());
    EXPECT_EQ(ups->getVendorID(), 0x0B2C);
    EXPECT_EQ(ups->getProductID(), 0x0001);
    EXPECT_EQ(out, printed::kTaskFinished) << "the task has ended when the close returns";
    std::vector<std::pair<int, std::string>> expected{{LOG_DEBUG, logline::kClosing},
                                                      {LOG_INFO, logline::kTaskCleanup},
                                                      {LOG_DEBUG, logline::kClosed}};
    EXPECT_EQ(LevelsAndTexts(WithoutPassLines(log.Lines())), expected);
    EXPECT_FALSE(log.Contains(logline::kRowPublished));
    EXPECT_EQ(emulator.openCount(kNode), 0);
    // The thread returns to the pool a little after the task has ended, so this count is waited
    // for, not read once.
    EXPECT_TRUE(WaitForPoolUsedAtMost(poolUsedOpen - 1)) << "the listening thread went back to the pool";

    log.Clear();
    // Closing twice is allowed: the second call logs that it begins, finds nothing open and stops
    // there.
    Close(*ups);
    std::vector<std::string> again{logline::kClosing, logline::kAlreadyClosed};
    EXPECT_EQ(log.Texts(), again);
}

TEST_F(OpenCloseTest, ReopeningStartsAFreshTask)
{
    OpenUps();
    Close(*ups);
    log.Clear();
    CapturedStream stdoutCapture(stdout);
    EXPECT_EQ(Open(*ups), TRUE);
    EXPECT_TRUE(log.WaitFor(logline::kPassWaits, 1, kPatience));
    stdoutCapture.Take();
    EXPECT_TRUE(log.Contains(logline::kTaskInitializing));
    // The line would mean that the closed object still held its old task. A close therefore has to
    // drop the task before the object can be opened again.
    EXPECT_FALSE(log.Contains(logline::kTaskAlreadyExists));
    EXPECT_EQ(emulator.openCount(kNode), 1);
}

TEST_F(OpenCloseTest, DestroyingAnOpenObjectClosesItPromptly)
{
    OpenUps();
    // reset runs the destructor inside the timed call. No Close comes before it, so the destructor
    // itself has to end the listening and release the node.
    EXPECT_LT(MillisecondsOf([&] { ups.reset(); }), kPromptlyMs);
    EXPECT_TRUE(log.Contains(logline::kClosed));
    EXPECT_EQ(emulator.openCount(kNode), 0);
}

TEST_F(OpenCloseTest, DataAccessAnswersEmptyOnAnOpenObject)
{
    OpenUps();
    // The first byte is a marker. It must still be there after the refused GetReport, which shows
    // that the call did not overwrite it.
    BYTE report[64] = {0x3C};
    EXPECT_EQ(ups->GetData("UPS.PowerSummary.Voltage", kTypeValue), nullptr);
    EXPECT_EQ(ups->GetDataRange("UPS.PowerSummary.Voltage", kRangeMaxVal), nullptr);
    EXPECT_EQ(ups->SetData("UPS.PowerSummary.Voltage", "230", kTypeValue), FALSE);
    EXPECT_EQ(ups->GetReport(64, report), FALSE);
    EXPECT_EQ(report[0], 0x3C);
    // The refused SetData must not reach the device either, so no output report may have arrived
    // at the node.
    EXPECT_EQ(emulator.outputReports(kNode).size(), 0u);
}

// ---------------------------------------------------------------------------
// The attribute query

class AttributesTest : public DeviceTest
{
};

TEST_F(AttributesTest, FillsTheIdsAndLeavesSizeAlone)
{
    ups::NodeConfig config;
    // 0x8001 does not fit a positive int16_t and becomes -32767. This tests how an ID with its top
    // bit set passes through the signed field.
    config.product = static_cast<int16_t>(0x8001);
    config.version = 0x0110;
    emulator.addNode(config);
    // Opened with the plain system call, so no device object takes part and the log holds the
    // query's lines alone.
    int descriptor = open(kNodePath, O_RDWR);
    ASSERT_GE(descriptor, 0) << std::strerror(errno);
    // The size is an arbitrary marker that the query must not touch, while the zeros must be
    // replaced.
    HIDD_ATTRIBUTES attributes{1234, 0, 0, 0};

    EXPECT_EQ(HidD_GetAttributes(descriptor, &attributes), TRUE);
    close(descriptor);
    EXPECT_EQ(attributes.Size, 1234u);
    EXPECT_EQ(attributes.VendorID, 0x0B2C);
    EXPECT_EQ(attributes.ProductID, 0x8001);
    EXPECT_EQ(attributes.VersionNumber, 0x0110);
    // The log shows the signed field widened to 32 bits, hence 0xffff8001, while the record above
    // holds the unsigned 16-bit 0x8001.
    EXPECT_TRUE(log.Contains(logline::DeviceInfoProduct(0xffff8001))) << Dump(log.Lines());
    EXPECT_TRUE(log.Contains(logline::DeviceInfoVersion(272)));
    // The header and eight fields: bus number, bus type, device number, interface number, vendor,
    // product, version and applications.
    EXPECT_EQ(log.Size(), 9u);
}

TEST_F(AttributesTest, FailedQueryLeavesTheRecordAsItWas)
{
    // A descriptor that is no HID device.
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    // Four different values, so that a field overwritten or swapped by the failed query would
    // show.
    HIDD_ATTRIBUTES attributes{1, 2, 3, 4};
    BOOL answered = HidD_GetAttributes(pipeEnds[0], &attributes);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    EXPECT_EQ(answered, FALSE);
    EXPECT_EQ(attributes.Size, 1u);
    EXPECT_EQ(attributes.VendorID, 2);
    EXPECT_EQ(attributes.ProductID, 3);
    EXPECT_EQ(attributes.VersionNumber, 4);
    // A pipe does not know the HID request and the kernel answers ENOTTY. The exact list also
    // rules out the header and field lines.
    std::vector<std::string> expected{logline::DeviceInfoNotRead(std::strerror(ENOTTY))};
    EXPECT_EQ(log.Texts(), expected);
    EXPECT_EQ(log.Lines()[0].level, LOG_ERROR);
}

TEST_F(AttributesTest, CapabilityQueryOnlyLogsAndAnswersTrue)
{
    // Neither -1 nor 5 is a descriptor the test opened. Both calls give the same answer, so the
    // result says nothing about the device.
    EXPECT_EQ(getUpsCapabilities(-1), TRUE);
    EXPECT_EQ(getUpsCapabilities(5), 1);
    std::vector<std::string> expected(2, logline::kCapabilitiesQueried);
    EXPECT_EQ(log.Texts(), expected);
}

}  // namespace
}  // namespace native
