// Self-tests of the emulated UPS, seen from a client that uses the kernel calls directly, the way the
// library does: Poco::File listing of /dev/usb/, open, the HIDIOC* ioctls, select and read.
#include "UpsEmulator.h"

#include <Poco/File.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/hiddev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using ups::Batch;
using ups::NodeConfig;
using ups::UpsEmulator;

namespace {

constexpr auto kPatience = 5s;  // only ever waited in full when something is broken

// Waits until thread `tid` of this process sleeps in the kernel's poll code (its /proc wchan), that is,
// inside the system call itself rather than on its way there; false after `limit`.
bool waitUntilAsleepInPoll(const std::atomic<pid_t>& tid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (tid != 0) {
      std::ifstream wchan("/proc/self/task/" + std::to_string(tid) + "/wchan");
      std::string place;
      if (std::getline(wchan, place) && place.find("poll") != std::string::npos) return true;
    }
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
}

int openNode(const std::string& name = "hiddev0") { return open(("/dev/usb/" + name).c_str(), O_RDWR); }

// select() on the descriptor alone, as the library does; a time limit only so that a broken test ends.
int selectReadable(int fd, std::chrono::milliseconds limit) {
  fd_set readSet;
  FD_ZERO(&readSet);
  FD_SET(fd, &readSet);
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  return select(fd + 1, &readSet, nullptr, nullptr, &tv);
}

// One read() of up to 64 records; the records, or the errno as the error.
struct ReadResult {
  ssize_t bytes;
  int err;
  std::vector<hiddev_event> events;
};
ReadResult readRecords(int fd, size_t room = 64) {
  std::vector<hiddev_event> buffer(room);
  ssize_t bytes = read(fd, buffer.data(), room * sizeof(hiddev_event));
  ReadResult result{bytes, bytes < 0 ? errno : 0, {}};
  if (bytes > 0) buffer.resize(static_cast<size_t>(bytes) / sizeof(hiddev_event)), result.events = buffer;
  return result;
}

Batch numbered(int count, int first = 0) {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < count; ++i) bytes.push_back(static_cast<uint8_t>(first + i));
  return ups::rowBatch(bytes);
}

void expectRecords(const ReadResult& got, const Batch& want) {
  ASSERT_EQ(got.bytes, static_cast<ssize_t>(want.size() * sizeof(hiddev_event))) << "errno " << got.err;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got.events[i].hid, want[i].usage) << "record " << i;
    EXPECT_EQ(got.events[i].value, want[i].value) << "record " << i;
  }
}

// HIDIOCSUSAGES then HIDIOCSREPORT, as the library sends a message; the errno of the first failure.
int sendReport(int fd, const std::vector<int32_t>& values, uint32_t reportId = 0x90) {
  hiddev_usage_ref_multi multi{};
  multi.uref.report_type = HID_REPORT_TYPE_OUTPUT;
  multi.uref.report_id = reportId;
  multi.num_values = static_cast<uint32_t>(values.size());
  std::copy(values.begin(), values.end(), multi.values);
  if (ioctl(fd, HIDIOCSUSAGES, &multi) < 0) return errno;
  hiddev_report_info info{HID_REPORT_TYPE_OUTPUT, reportId, 1};
  if (ioctl(fd, HIDIOCSREPORT, &info) < 0) return errno;
  return 0;
}

int openDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir)) ++count;
  closedir(dir);
  return count;
}

class Emulator : public ::testing::Test {
 protected:
  UpsEmulator emulator;
  int fd = -1;

  void openDefault(const NodeConfig& config = {}) {
    emulator.addNode(config);
    fd = openNode(config.name);
    ASSERT_GE(fd, 0) << strerror(errno);
  }
  void TearDown() override {
    if (fd >= 0) close(fd);
  }
};

TEST_F(Emulator, DevUsbIsAbsentUntilANodeIsAddedAndListsTheNodes) {
  EXPECT_FALSE(Poco::File("/dev/usb/").exists()) << "a real /dev/usb on this machine shows through";

  emulator.addNode({});
  NodeConfig second;
  second.name = "hiddev1";
  emulator.addNode(second);
  std::vector<std::string> names;
  Poco::File("/dev/usb/").list(names);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"hiddev0", "hiddev1"}));

  emulator.removeNode("hiddev1");
  names.clear();
  Poco::File("/dev/usb/").list(names);
  EXPECT_EQ(names, std::vector<std::string>{"hiddev0"});
  EXPECT_EQ(openNode("hiddev1"), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(Emulator, DevinfoIsTheConfiguredOne) {
  NodeConfig config;
  config.product = static_cast<int16_t>(0x8001);
  config.version = 0x0123;
  openDefault(config);
  hiddev_devinfo info{};
  ASSERT_EQ(ioctl(fd, HIDIOCGDEVINFO, &info), 0) << strerror(errno);
  EXPECT_EQ(info.bustype, 3u);
  EXPECT_EQ(info.vendor, 0x0B2C);
  EXPECT_EQ(info.product, static_cast<int16_t>(0x8001));
  EXPECT_EQ(info.version, 0x0123);
  EXPECT_EQ(info.num_applications, 1u);
  EXPECT_EQ(ioctl(fd, HIDIOCINITREPORT, 0), 0);
  EXPECT_EQ(emulator.ioctlCount("hiddev0", HIDIOCGDEVINFO), 1);
}

TEST_F(Emulator, DevinfoFailsWithTheConfiguredErrno) {
  NodeConfig config;
  config.devinfoErrno = EIO;
  openDefault(config);
  hiddev_devinfo info{};
  EXPECT_EQ(ioctl(fd, HIDIOCGDEVINFO, &info), -1);
  EXPECT_EQ(errno, EIO);
}

// What a client reads from sysfs for a node: the USB device's IDs, through the node's class link.
std::string sysfsText(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return "(" + std::string(strerror(errno)) + ")";
  char text[64] = {};
  size_t length = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  return std::string(text, length);
}

TEST_F(Emulator, SysfsShowsEachNodesUsbIdsUntilTheNodeIsRemoved) {
  NodeConfig other;
  other.name = "hiddev1";
  other.vendor = 0x046d;
  other.product = static_cast<int16_t>(0xc52b);
  emulator.addNode({});
  emulator.addNode(other);

  EXPECT_EQ(sysfsText("/sys/class/usbmisc/hiddev0/device/../idVendor"), "0b2c\n");
  EXPECT_EQ(sysfsText("/sys/class/usbmisc/hiddev0/device/../idProduct"), "0001\n");
  EXPECT_EQ(sysfsText("/sys/class/usbmisc/hiddev1/device/../idVendor"), "046d\n");
  EXPECT_EQ(sysfsText("/sys/class/usbmisc/hiddev1/device/../idProduct"), "c52b\n");

  emulator.removeNode("hiddev1");
  EXPECT_EQ(sysfsText("/sys/class/usbmisc/hiddev1/device/../idVendor"), "(No such file or directory)");
}

// The serial number as the library asks for it: the usage gives the string index, the string its text.
struct SerialCase {
  const char* what;
  bool serialUsage;
  std::optional<std::vector<uint8_t>> serialString;
  int askIndex;  // -1: the index that the usage answered
  int usageResult, stringResult;
  friend void PrintTo(const SerialCase& c, std::ostream* out) { *out << c.what; }
};

class SerialNumber : public ::testing::TestWithParam<SerialCase> {};

TEST_P(SerialNumber, UsageAndStringAnswerAsConfigured) {
  const SerialCase& c = GetParam();
  UpsEmulator emulator;
  NodeConfig config;
  config.serialIndex = 7;
  config.serialUsage = c.serialUsage;
  config.serialString = c.serialString;
  emulator.addNode(config);
  int fd = openNode();
  ASSERT_GE(fd, 0);

  hiddev_usage_ref usage{};
  usage.report_type = HID_REPORT_TYPE_FEATURE;
  usage.report_id = HID_REPORT_ID_UNKNOWN;
  usage.usage_code = 0x008400FF;
  EXPECT_EQ(ioctl(fd, HIDIOCGUSAGE, &usage), c.usageResult);
  if (c.usageResult == 0) {
    EXPECT_EQ(usage.value, 7);
  }

  hiddev_string_descriptor text{};
  std::memset(text.value, '#', sizeof text.value);
  text.index = c.askIndex < 0 ? 7 : c.askIndex;
  int result = ioctl(fd, HIDIOCGSTRING, &text);
  EXPECT_EQ(result, c.stringResult);
  if (result >= 0) {
    const auto& want = *c.serialString;
    EXPECT_EQ(std::vector<uint8_t>(text.value, text.value + want.size()), want);
    if (want.size() < sizeof text.value) {
      EXPECT_EQ(text.value[want.size()], '\0');
    }
  } else {
    EXPECT_EQ(errno, EINVAL);
  }
  close(fd);
}

const std::vector<uint8_t> kSerial{'S', 'N', '0', '0', '0', '1'};
const std::vector<uint8_t> kFullSerial(256, 'Z');  // fills value[256]: no terminating zero
const std::vector<uint8_t> kOddBytes{0xFF, 0x01, 0x00, 0x80};

INSTANTIATE_TEST_SUITE_P(
    Cases, SerialNumber,
    ::testing::Values(SerialCase{"Plain", true, kSerial, -1, 0, 6},
                      SerialCase{"Unterminated256", true, kFullSerial, -1, 0, 256},
                      SerialCase{"ArbitraryBytes", true, kOddBytes, -1, 0, 4},
                      SerialCase{"NoUsage", false, kSerial, -1, -1, 6},
                      SerialCase{"NoString", true, std::nullopt, -1, 0, -1},
                      SerialCase{"OtherIndex", true, kSerial, 3, 0, -1}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(Emulator, OutputReportIsRecordedWithItsValues) {
  openDefault();
  std::vector<int32_t> values;
  for (int i = 0; i < 63; ++i) values.push_back(i == 0 ? 0xFF : i);
  ASSERT_EQ(sendReport(fd, values), 0);
  ASSERT_EQ(sendReport(fd, {0x0A}), 0);

  auto reports = emulator.outputReports("hiddev0");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].reportType, static_cast<uint32_t>(HID_REPORT_TYPE_OUTPUT));
  EXPECT_EQ(reports[0].reportId, 0x90u);
  EXPECT_EQ(reports[0].values, values);
  EXPECT_EQ(reports[1].values, std::vector<int32_t>{0x0A});
  EXPECT_EQ(emulator.ioctlCount("hiddev0", HIDIOCSREPORT), 2);
}

TEST_F(Emulator, OutputReportFailuresAnswerTheConfiguredErrnoAndRecordNothing) {
  NodeConfig usagesFail;
  usagesFail.setUsagesErrno = EINVAL;
  openDefault(usagesFail);
  EXPECT_EQ(sendReport(fd, {1, 2}), EINVAL);
  EXPECT_EQ(emulator.ioctlCount("hiddev0", HIDIOCSREPORT), 0);

  NodeConfig reportFails;
  reportFails.name = "hiddev1";
  reportFails.setReportErrno = EPIPE;
  emulator.addNode(reportFails);
  int other = openNode("hiddev1");
  ASSERT_GE(other, 0);
  EXPECT_EQ(sendReport(other, {1, 2}), EPIPE);
  close(other);

  EXPECT_TRUE(emulator.outputReports("hiddev0").empty());
  EXPECT_TRUE(emulator.outputReports("hiddev1").empty());
}

TEST_F(Emulator, ScriptedAnswerComesOutOfSelectAndReadOneBatchPerRead) {
  openDefault();
  const Batch first = numbered(40), second = numbered(23, 40);
  emulator.scriptAnswer("hiddev0", {first, second}, 50ms);
  EXPECT_EQ(selectReadable(fd, 0ms), 0) << "readable before any output report";

  // The client blocks in select() with no time limit, like the library's listening task.
  auto reader = std::async(std::launch::async, [this] {
    std::vector<ReadResult> reads;
    for (int i = 0; i < 2; ++i) {
      fd_set readSet;
      FD_ZERO(&readSet);
      FD_SET(fd, &readSet);
      if (select(fd + 1, &readSet, nullptr, nullptr, nullptr) != 1) break;
      std::this_thread::sleep_for(20ms);  // however late the read comes, batches do not merge
      reads.push_back(readRecords(fd));
    }
    return reads;
  });
  ASSERT_EQ(sendReport(fd, {0x31}), 0);
  ASSERT_EQ(reader.wait_for(kPatience), std::future_status::ready);
  auto reads = reader.get();
  ASSERT_EQ(reads.size(), 2u);
  expectRecords(reads[0], first);
  expectRecords(reads[1], second);
  EXPECT_EQ(selectReadable(fd, 50ms), 0) << "still readable after the last batch";
  EXPECT_EQ(emulator.readCount("hiddev0"), 2);
}

TEST_F(Emulator, ScriptedAnswersAreUsedInOrderBeforeTheAutoAnswer) {
  openDefault();
  emulator.scriptAnswer("hiddev0", {numbered(2, 100)});
  emulator.setAutoAnswer("hiddev0", [](const ups::OutputReport& report) {
    std::vector<uint8_t> echo;
    for (int32_t v : report.values) echo.push_back(static_cast<uint8_t>(v));
    return std::vector<Batch>{ups::rowBatch(echo), ups::rowBatch({0xEE}, 0x00840001)};
  });

  ASSERT_EQ(sendReport(fd, {1}), 0);
  ASSERT_EQ(selectReadable(fd, kPatience), 1);
  expectRecords(readRecords(fd), numbered(2, 100));

  ASSERT_EQ(sendReport(fd, {7, 8, 9}), 0);
  ASSERT_EQ(selectReadable(fd, kPatience), 1);
  expectRecords(readRecords(fd), ups::rowBatch({7, 8, 9}));
  ASSERT_EQ(selectReadable(fd, kPatience), 1);
  expectRecords(readRecords(fd), ups::rowBatch({0xEE}, 0x00840001));
  EXPECT_EQ(selectReadable(fd, 0ms), 0);
}

TEST_F(Emulator, DeliveredBatchIsReadWholeOrInPartsThatFitTheBuffer) {
  openDefault();
  EXPECT_EQ(selectReadable(fd, 20ms), 0);
  emulator.deliver("hiddev0", numbered(30));
  emulator.deliver("hiddev0", Batch{});  // a read that yields no record
  EXPECT_EQ(emulator.pendingBatches("hiddev0"), 2u);
  ASSERT_EQ(selectReadable(fd, kPatience), 1);
  expectRecords(readRecords(fd, 10), numbered(10));
  expectRecords(readRecords(fd), numbered(20, 10));
  EXPECT_EQ(readRecords(fd).bytes, 0);
  EXPECT_EQ(selectReadable(fd, 0ms), 0);
}

TEST_F(Emulator, ReadWithoutSelectWaitsForTheNextBatch) {
  openDefault();
  auto reader = std::async(std::launch::async, [this] { return readRecords(fd); });
  ASSERT_TRUE(emulator.waitForReads("hiddev0", 1, kPatience));
  EXPECT_EQ(reader.wait_for(30ms), std::future_status::timeout);
  emulator.deliver("hiddev0", numbered(5));
  ASSERT_EQ(reader.wait_for(kPatience), std::future_status::ready);
  expectRecords(reader.get(), numbered(5));
}

TEST_F(Emulator, FailedReadsWakeSelectAndLeaveBatchesPending) {
  openDefault();
  emulator.deliver("hiddev0", numbered(3));
  emulator.failReads("hiddev0", EIO, 2);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(selectReadable(fd, kPatience), 1);
    auto failed = readRecords(fd);
    EXPECT_EQ(failed.bytes, -1);
    EXPECT_EQ(failed.err, EIO);
  }
  ASSERT_EQ(selectReadable(fd, kPatience), 1);
  expectRecords(readRecords(fd), numbered(3));

  emulator.failReads("hiddev0", EAGAIN, 1);  // with nothing pending, the failure alone wakes select
  ASSERT_EQ(selectReadable(fd, kPatience), 1);
  EXPECT_EQ(readRecords(fd).err, EAGAIN);
  EXPECT_EQ(selectReadable(fd, 20ms), 0);
}

TEST_F(Emulator, SelectFailsAsArmed) {
  openDefault();
  emulator.failSelect("hiddev0", EINTR, 1);
  EXPECT_EQ(selectReadable(fd, 0ms), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_EQ(selectReadable(fd, 0ms), 0);
}

TEST_F(Emulator, UnplugWakesABlockedSelectAndFailsEverything) {
  openDefault();
  auto waiter = std::async(std::launch::async, [this] {
    fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(fd, &readSet);
    return select(fd + 1, &readSet, nullptr, nullptr, nullptr);
  });
  EXPECT_EQ(waiter.wait_for(30ms), std::future_status::timeout);
  emulator.unplug("hiddev0");
  ASSERT_EQ(waiter.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(waiter.get(), 1);

  EXPECT_EQ(readRecords(fd).err, EIO);
  EXPECT_EQ(selectReadable(fd, 0ms), 1) << "a gone device stays readable";
  hiddev_devinfo info{};
  EXPECT_EQ(ioctl(fd, HIDIOCGDEVINFO, &info), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(openNode(), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Counted at the client's open() and close() themselves: right the moment each call returns, every time.
TEST_F(Emulator, OpenCountIsExactTheMomentOpenAndCloseReturn) {
  emulator.addNode({});
  for (int round = 0; round < 200; ++round) {
    int first = openNode();
    ASSERT_GE(first, 0);
    ASSERT_EQ(emulator.openCount("hiddev0"), 1) << "round " << round;
    int second = openNode();
    ASSERT_GE(second, 0);
    ASSERT_EQ(emulator.openCount("hiddev0"), 2) << "round " << round;
    close(first);
    ASSERT_EQ(emulator.openCount("hiddev0"), 1) << "round " << round;
    close(second);
    ASSERT_EQ(emulator.openCount("hiddev0"), 0) << "round " << round;
    ASSERT_EQ(emulator.totalOpens("hiddev0"), 2 * (round + 1));
  }
}

// poll() on the descriptor, as the library waits; 0 ms asks whether it is readable now.
int pollReadable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  int ready = poll(&p, 1, static_cast<int>(limit.count()));
  return ready == 1 && (p.revents & POLLIN) ? 1 : ready;
}

// Like the kernel's hiddev: every descriptor open on the node gets every record, in a queue of its own,
// and is readable exactly while its own queue holds some; a descriptor opened later sees none of the
// earlier records.
TEST_F(Emulator, EveryDescriptorReceivesEveryRecordAndIsReadableByItsOwnQueue) {
  openDefault();
  int second = openNode();
  ASSERT_GE(second, 0);
  emulator.scriptAnswer("hiddev0", {numbered(5, 10)});
  ASSERT_EQ(sendReport(fd, {1}), 0);  // the answer to one descriptor's report reaches both
  ASSERT_EQ(pollReadable(fd, kPatience), 1);
  ASSERT_EQ(pollReadable(second, 0ms), 1);
  expectRecords(readRecords(fd), numbered(5, 10));
  EXPECT_EQ(pollReadable(fd, 0ms), 0) << "read empty, yet readable";
  EXPECT_EQ(selectReadable(second, 0ms), 1) << "one descriptor's read took the other's records";

  int late = openNode();
  ASSERT_GE(late, 0);
  EXPECT_EQ(pollReadable(late, 0ms), 0) << "a descriptor opened later sees earlier records";
  emulator.deliver("hiddev0", numbered(2, 50));
  expectRecords(readRecords(second), numbered(5, 10));
  expectRecords(readRecords(second), numbered(2, 50));
  ASSERT_EQ(pollReadable(late, 0ms), 1);
  expectRecords(readRecords(late), numbered(2, 50));
  expectRecords(readRecords(fd), numbered(2, 50));
  for (int each : {fd, second, late}) EXPECT_EQ(pollReadable(each, 0ms), 0) << "descriptor " << each;
  EXPECT_EQ(emulator.pendingBatches("hiddev0"), 0u);
  close(second);
  close(late);
}

// poll() sets of several descriptors: only the emulated ones stand in for their queues, the rest (here
// an eventfd like the library's wake descriptor) are polled as they are.
TEST_F(Emulator, PollOfAnEmulatedDescriptorBesideAnotherDescriptorReportsEachOnItsOwn) {
  openDefault();
  int wake = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(wake, 0);
  pollfd set[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  EXPECT_EQ(poll(set, 2, 0), 0);
  const uint64_t one = 1;
  ASSERT_EQ(write(wake, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  ASSERT_EQ(poll(set, 2, 0), 1);
  EXPECT_EQ(set[0].revents, 0);
  EXPECT_EQ(set[1].revents, POLLIN);
  emulator.deliver("hiddev0", numbered(1));
  ASSERT_EQ(poll(set, 2, 0), 2);
  EXPECT_EQ(set[0].revents, POLLIN);
  close(wake);
}

// A poll() that waits on a descriptor of the node is seen while it waits, so that a test can act while a
// client sits in its device wait.
TEST_F(Emulator, PollWaitingOnTheNodeIsSeenUntilItReturns) {
  openDefault();
  std::thread waiter([&] { EXPECT_EQ(pollReadable(fd, kPatience), 1); });
  EXPECT_TRUE(emulator.waitForPollers("hiddev0", 1, kPatience)) << "the waiting poll() was not seen";
  emulator.deliver("hiddev0", numbered(1));
  waiter.join();
  EXPECT_FALSE(emulator.waitForPollers("hiddev0", 1, 0ms)) << "the poll() returned, yet it is counted";
}

// With kernelReads a read takes every record waiting, whole records up to its buffer, however they were
// batched; an empty batch is nothing to read.
TEST_F(Emulator, KernelReadsTakeEveryWaitingRecordUpToTheBuffer) {
  NodeConfig config;
  config.kernelReads = true;
  openDefault(config);
  emulator.deliver("hiddev0", numbered(10));
  emulator.deliver("hiddev0", Batch{});
  emulator.deliver("hiddev0", numbered(20, 10));
  expectRecords(readRecords(fd), numbered(30));
  EXPECT_EQ(pollReadable(fd, 0ms), 0);

  emulator.deliver("hiddev0", numbered(12));
  emulator.deliver("hiddev0", numbered(12, 12));
  expectRecords(readRecords(fd, 16), numbered(16));
  expectRecords(readRecords(fd, 16), numbered(8, 16));
  EXPECT_EQ(pollReadable(fd, 0ms), 0);
  EXPECT_EQ(emulator.deliveries("hiddev0"), 5u);

  emulator.deliver("hiddev0", numbered(1));
  std::vector<char> tooSmall(sizeof(hiddev_event) - 1);
  EXPECT_EQ(read(fd, tooSmall.data(), tooSmall.size()), -1);
  EXPECT_EQ(errno, EINVAL);
}

// An answer in parts: each part arrives at its own time after the report. A kernel read after both have
// arrived takes them in one; one batch per read (the default) keeps them apart.
TEST_F(Emulator, TimedAnswerArrivesInPartsAndAKernelReadAfterBothTakesThemInOne) {
  NodeConfig config;
  config.kernelReads = true;
  openDefault(config);
  emulator.scriptTimedAnswer("hiddev0", {{0ms, numbered(40)}, {5ms, numbered(23, 40)}});
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(sendReport(fd, {1}), 0);
  ASSERT_EQ(pollReadable(fd, kPatience), 1) << "the first part";
  ASSERT_TRUE(emulator.waitForDeliveries("hiddev0", 2, kPatience)) << "the second part";
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 5ms) << "the second part came early";
  expectRecords(readRecords(fd), numbered(63));
  EXPECT_EQ(emulator.readCount("hiddev0"), 1);

  NodeConfig batched;
  batched.name = "hiddev1";
  emulator.addNode(batched);
  int other = openNode("hiddev1");
  ASSERT_GE(other, 0);
  emulator.scriptTimedAnswer("hiddev1", {{0ms, numbered(40)}, {5ms, numbered(23, 40)}});
  ASSERT_EQ(sendReport(other, {1}), 0);
  ASSERT_TRUE(emulator.waitForDeliveries("hiddev1", 2, kPatience));
  expectRecords(readRecords(other), numbered(40));
  expectRecords(readRecords(other), numbered(23, 40));
  close(other);
}

// A delayed answer can be waited for exactly, also one that nobody reads.
TEST_F(Emulator, DeliveriesCountDelayedBatchesWhenTheirTimeComes) {
  openDefault();
  emulator.scriptAnswer("hiddev0", {numbered(3), numbered(4)}, 30ms);
  ASSERT_EQ(sendReport(fd, {1}), 0);
  EXPECT_EQ(emulator.deliveries("hiddev0"), 0u);
  EXPECT_EQ(pollReadable(fd, 0ms), 0);
  ASSERT_TRUE(emulator.waitForDeliveries("hiddev0", 2, kPatience));
  EXPECT_EQ(pollReadable(fd, 0ms), 1);
  EXPECT_EQ(emulator.pendingBatches("hiddev0"), 2u);
  EXPECT_FALSE(emulator.waitForDeliveries("hiddev0", 3, 20ms));
}

TEST_F(Emulator, OpenFailsWithTheConfiguredErrnoWhileTheNodeIsListed) {
  NodeConfig config;
  config.openErrno = EACCES;
  emulator.addNode(config);
  EXPECT_TRUE(Poco::File("/dev/usb/hiddev0").exists());
  EXPECT_EQ(openNode(), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(emulator.totalOpens("hiddev0"), 0);
}

// Many testbeds in one process, each with a full exchange, leave no descriptor behind.
TEST(EmulatorLifetimes, ManyInOneProcessLeakNoDescriptors) {
  int before = -1;
  for (int round = 0; round < 20; ++round) {
    {
      UpsEmulator emulator;
      emulator.addNode({});
      emulator.scriptAnswer("hiddev0", {numbered(8, round)});
      int fd = openNode();
      ASSERT_GE(fd, 0) << "round " << round;
      ASSERT_EQ(sendReport(fd, {round}), 0);
      ASSERT_EQ(selectReadable(fd, kPatience), 1);
      expectRecords(readRecords(fd), numbered(8, round));
      close(fd);
      ASSERT_EQ(emulator.openCount("hiddev0"), 0);
    }
    if (round == 1) before = openDescriptors();  // after the first rounds set up what stays
  }
  // One terminal whose last close the kernel had not finished in time may wait for a later emulator.
  EXPECT_LE(openDescriptors(), before + 1);
  EXPECT_FALSE(Poco::File("/dev/usb/").exists());
}

// A listening thread may be left blocked in poll() on a descriptor that was closed under it. A later
// emulator's node must never wake it, or it would read from whatever reuses the number.
TEST(EmulatorLifetimes, PollLeftBlockedOnAClosedDescriptorSleepsThroughLaterEmulators) {
  auto woke = std::make_shared<std::atomic<bool>>(false);
  auto poller = std::make_shared<std::atomic<pid_t>>(0);
  {
    UpsEmulator first;
    first.addNode({});
    int fd = openNode();
    ASSERT_GE(fd, 0);
    std::thread([fd, woke, poller] {
      *poller = gettid();
      pollfd wait = {fd, POLLIN, 0};
      poll(&wait, 1, -1);
      *woke = true;
    }).detach();  // stays blocked to the end of the process, as the library's would
    // Closed only once the poll() is inside the kernel, which then holds on to what it waits on; a poll()
    // that comes after the close finds a closed descriptor, which is another case.
    ASSERT_TRUE(waitUntilAsleepInPoll(*poller, kPatience)) << "the poll() left behind never waited";
    close(fd);
  }
  UpsEmulator second;
  second.addNode({});
  int fd = openNode();  // most likely the number the blocked poll() watches
  ASSERT_GE(fd, 0);
  second.deliver("hiddev0", numbered(4));
  ASSERT_EQ(selectReadable(fd, kPatience), 1);
  // A wrong wake-up would come at once: it is given a bounded 50 ms to show.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(*woke);
  expectRecords(readRecords(fd), numbered(4));
  close(fd);
}

}  // namespace
