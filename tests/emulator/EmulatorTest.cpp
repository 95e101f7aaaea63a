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
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using ups::Batch;
using ups::NodeConfig;
using ups::UpsEmulator;

namespace {

constexpr auto kPatience = 5s;  // only ever waited in full when something is broken

// Waits until `done` holds, for up to `limit`; whether it does.
template <typename Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Waits until thread `tid` of this process sleeps in the kernel's poll code (its /proc wchan), that is,
// inside the system call itself rather than on its way there; false after `limit`.
bool waitUntilAsleepInPoll(const std::atomic<pid_t>& tid, std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        if (tid == 0) return false;
        std::ifstream wchan("/proc/self/task/" + std::to_string(tid) + "/wchan");
        std::string place;
        return std::getline(wchan, place) && place.find("poll") != std::string::npos;
      },
      limit);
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

// The batches one after the other, as one read of the kernel's takes them when they wait together.
Batch joined(std::initializer_list<Batch> batches) {
  Batch all;
  for (const Batch& batch : batches) all.insert(all.end(), batch.begin(), batch.end());
  return all;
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

// This process's pseudo-terminal masters (the emulator keeps one for each terminal it made), to be polled.
std::vector<pollfd> terminalMasters() {
  std::vector<pollfd> masters;
  DIR* dir = opendir("/proc/self/fd");
  for (dirent* entry; (entry = readdir(dir)) != nullptr;) {
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strstr(target, "ptmx"))
      masters.push_back(pollfd{std::atoi(entry->d_name), 0, 0});
  }
  closedir(dir);
  return masters;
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

// The names that a watch's notices name since the last call, "+name" for one made and "-name" for one removed.
std::vector<std::string> watchedNames(int aWatch) {
  std::vector<std::string> names;
  alignas(inotify_event) char events[4096];
  for (;;) {
    pollfd ready{aWatch, POLLIN, 0};
    if (poll(&ready, 1, 2000) != 1) break;  // the notices of a call come at once; 2 s ends a wait that failed
    const ssize_t bytes = read(aWatch, events, sizeof events);
    if (bytes <= 0) break;
    for (ssize_t at = 0; at < bytes;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->len > 0) names.push_back(((event->mask & IN_CREATE) ? "+" : "-") + std::string(event->name));
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    if (!names.empty()) break;
  }
  return names;
}

TEST_F(Emulator, AWatchOnDevSeesDevUsbComeWithTheFirstNodeAndGoWithTheLast) {
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0) << strerror(errno);
  ASSERT_GE(inotify_add_watch(watch, "/dev", IN_CREATE | IN_DELETE | IN_ONLYDIR), 0) << strerror(errno);

  emulator.addNode({});
  std::vector<std::string> made = watchedNames(watch);
  EXPECT_NE(std::find(made.begin(), made.end(), "+usb"), made.end()) << ::testing::PrintToString(made);
  emulator.removeNode("hiddev0");
  std::vector<std::string> removed = watchedNames(watch);
  EXPECT_NE(std::find(removed.begin(), removed.end(), "-usb"), removed.end()) << ::testing::PrintToString(removed);
  close(watch);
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
  // The node's one copy of the report keeps what the longer staging left beyond the shorter one.
  std::vector<int32_t> whole = values;
  whole[0] = 0x0A;
  EXPECT_EQ(reports[1].allValues, whole);
  EXPECT_EQ(emulator.ioctlCount("hiddev0", HIDIOCSREPORT), 2);
}

int stage(int fd, const std::vector<int32_t>& values, uint32_t reportId = 0x90) {
  hiddev_usage_ref_multi multi{};
  multi.uref.report_type = HID_REPORT_TYPE_OUTPUT;
  multi.uref.report_id = reportId;
  multi.num_values = static_cast<uint32_t>(values.size());
  std::copy(values.begin(), values.end(), multi.values);
  return ioctl(fd, HIDIOCSUSAGES, &multi);
}

int sendStaged(int fd, uint32_t reportId = 0x90) {
  hiddev_report_info info{HID_REPORT_TYPE_OUTPUT, reportId, 1};
  return ioctl(fd, HIDIOCSREPORT, &info);
}

// As in the kernel, the node holds one copy of each report, which every descriptor's HIDIOCSUSAGES writes
// into: two writers whose staging and sending interleave send each other's values (a torn report).
TEST_F(Emulator, StagedValuesAreTheNodesOneCopyOfEachReport) {
  openDefault();
  int other = openNode();
  ASSERT_GE(other, 0);
  ASSERT_EQ(stage(fd, {1, 1, 1, 1, 1}), 0);
  ASSERT_EQ(stage(other, {2, 2}), 0);
  ASSERT_EQ(stage(other, {9}, 0x91), 0);  // another report ID is another copy
  ASSERT_EQ(sendStaged(fd), 0);
  ASSERT_EQ(sendStaged(other, 0x91), 0);
  close(other);

  auto reports = emulator.outputReports("hiddev0");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].values, (std::vector<int32_t>{2, 2})) << "fd sent what the other descriptor staged last";
  EXPECT_EQ(reports[0].allValues, (std::vector<int32_t>{2, 2, 1, 1, 1}));
  EXPECT_EQ(reports[1].reportId, 0x91u);
  EXPECT_EQ(reports[1].values, std::vector<int32_t>{9});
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

// About batch boundaries: with batchReads they hold however late the client reads.
TEST_F(Emulator, ScriptedAnswerComesOutOfSelectAndWithBatchReadsOneBatchPerRead) {
  NodeConfig config;
  config.batchReads = true;
  openDefault(config);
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
  // The answer's two batches arrived together: one read takes both.
  expectRecords(readRecords(fd), joined({ups::rowBatch({7, 8, 9}), ups::rowBatch({0xEE}, 0x00840001)}));
  EXPECT_EQ(selectReadable(fd, 0ms), 0);
}

// An empty batch is nothing to the kernel; with batchReads it is a read that yields no record.
TEST_F(Emulator, DeliveredBatchIsReadWholeOrInPartsThatFitTheBuffer) {
  for (bool batchReads : {false, true}) {
    SCOPED_TRACE(batchReads ? "batchReads" : "kernel reads");
    NodeConfig config;
    config.name = batchReads ? "hiddev1" : "hiddev0";
    config.batchReads = batchReads;
    emulator.addNode(config);
    int fd = openNode(config.name);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(selectReadable(fd, 20ms), 0);
    emulator.deliver(config.name, numbered(30));
    emulator.deliver(config.name, Batch{});
    EXPECT_EQ(emulator.pendingBatches(config.name), batchReads ? 2u : 1u);
    ASSERT_EQ(selectReadable(fd, kPatience), 1);
    expectRecords(readRecords(fd, 10), numbered(10));
    expectRecords(readRecords(fd), numbered(20, 10));
    if (batchReads) {
      EXPECT_EQ(readRecords(fd).bytes, 0);
    }
    EXPECT_EQ(selectReadable(fd, 0ms), 0);
    close(fd);
  }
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

// poll() for reading and writing, zero timeout: the events reported (0 for none), -1 when poll() failed.
short pollEvents(int fd) {
  pollfd p{fd, POLLIN | POLLOUT, 0};
  int ready = poll(&p, 1, 0);
  return ready < 0 ? -1 : p.revents;
}

// read() on a thread of its own: a read that waits when it should not fails the test within kPatience
// (the descriptor's close() ends it) rather than hanging it.
ReadResult readWithin(int fd, size_t room) {
  auto reader = std::async(std::launch::async, [=] { return readRecords(fd, room); });
  if (reader.wait_for(kPatience) == std::future_status::ready) return reader.get();
  ADD_FAILURE() << "the read waited";
  close(fd);
  return reader.get();
}

// As the kernel's hiddev_read, hiddev_poll and hiddev_ioctl once the device is gone (exist == 0): what a
// descriptor had queued before is read first, as many records per read as its buffer holds, and only
// then does a read fail with EIO, at once (blocking or not); poll() reports POLLIN | POLLOUT while
// records wait and POLLERR | POLLHUP after (select(): readable); every ioctl fails with ENODEV. The same
// whether the node was only unplugged or removed too.
TEST_F(Emulator, AGoneDeviceReadsItsQueuedRecordsFirstThenEIO) {
  struct Case {
    const char* what;
    int queued;   // records delivered before the unplug
    size_t room;  // records per read
    bool remove;  // removeNode() after unplug()
    bool nonblocking;
  };
  const Case cases[] = {
      {"nothing queued", 0, 64, false, false},
      {"nothing queued, non-blocking, removed", 0, 64, true, true},
      {"one read takes them all", 5, 64, false, false},
      {"reads of 2, 2 and 1", 5, 2, false, true},
      {"removed, reads of 3 and 3", 6, 3, true, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    NodeConfig config;
    config.name = "hiddev" + std::to_string(i);
    emulator.addNode(config);
    int node = open(("/dev/usb/" + config.name).c_str(), O_RDWR | (c.nonblocking ? O_NONBLOCK : 0));
    ASSERT_GE(node, 0) << strerror(errno);
    EXPECT_EQ(pollEvents(node), 0) << "a present device with nothing queued";
    if (c.queued > 0) {
      emulator.deliver(config.name, numbered(c.queued));
      EXPECT_EQ(pollEvents(node), POLLIN | POLLOUT) << "a present device with records queued";
    }
    emulator.unplug(config.name);
    if (c.remove) emulator.removeNode(config.name);
    emulator.deliver(config.name, numbered(3, 100));  // a gone device sends nothing more

    for (int next = 0; next < c.queued;) {
      EXPECT_EQ(pollEvents(node), POLLIN | POLLOUT) << "records still queued from " << next;
      const int count = std::min(c.queued - next, static_cast<int>(c.room));
      expectRecords(readWithin(node, c.room), numbered(count, next));
      next += count;
    }
    EXPECT_EQ(pollEvents(node), POLLERR | POLLHUP);
    EXPECT_EQ(selectReadable(node, 0ms), 1);
    for (int attempt = 0; attempt < 2; ++attempt) {
      const ReadResult gone = readWithin(node, c.room);
      EXPECT_EQ(gone.bytes, -1);
      EXPECT_EQ(gone.err, EIO);
    }
    hiddev_devinfo info{};
    EXPECT_EQ(ioctl(node, HIDIOCGDEVINFO, &info), -1);
    EXPECT_EQ(errno, ENODEV);
    close(node);
  }
}

// A blocking read that waits when the device goes, with nothing queued, ends with EIO, as the kernel's
// wakes from its wait queue to find the ring empty and the device gone.
TEST_F(Emulator, AReadWaitingWhenTheDeviceGoesFailsWithEIO) {
  openDefault();
  auto reader = std::async(std::launch::async, [this] { return readRecords(fd); });
  ASSERT_TRUE(emulator.waitForReads("hiddev0", 1, kPatience));
  EXPECT_EQ(reader.wait_for(30ms), std::future_status::timeout);
  emulator.unplug("hiddev0");
  ASSERT_EQ(reader.wait_for(kPatience), std::future_status::ready) << "the read still waits";
  EXPECT_EQ(reader.get().err, EIO);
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

// umockdev's preload keeps a table of the emulated descriptors that every open() and close() in the process
// goes through, and umockdev's own thread closes a socket of its own for each descriptor that goes. Other
// threads closing descriptors while one opens and closes the node must not crash the process, and every
// descriptor of the node must still reach the emulator.
TEST_F(Emulator, NodeOpensBesideClosesOnOtherThreadsKeepEveryDescriptor) {
  constexpr int kRounds = 5000;
  emulator.addNode({});
  std::atomic<bool> stop{false};
  auto churn = [&] {
    while (!stop) {
      int other = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (other >= 0) close(other);
    }
  };
  std::vector<std::thread> closers;
  for (int i = 0; i < 4; ++i) closers.emplace_back(churn);
  // Up to kRounds, but within a time of its own: the four spinning threads starve this one on a loaded
  // machine (5000 rounds take about 2 s on a quiet one, and over 100 s were seen beside two other suites).
  constexpr int kFewestRounds = 200;
  const auto budgetEnds = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int rounds = 0;
  std::string failure;
  for (; rounds < kRounds && failure.empty() &&
         (rounds < kFewestRounds || std::chrono::steady_clock::now() < budgetEnds);
       ++rounds) {
    int fd = openNode();
    if (fd < 0) {
      failure = std::string("open: ") + strerror(errno);
      break;
    }
    hiddev_devinfo info{};
    if (ioctl(fd, HIDIOCGDEVINFO, &info) != 0) failure = std::string("ioctl: ") + strerror(errno);
    close(fd);
  }
  // The threads end before any check, so that a failure is reported rather than ending the process.
  stop = true;
  for (auto& closer : closers) closer.join();
  EXPECT_EQ(failure, "") << "in round " << rounds;
  EXPECT_EQ(emulator.ioctlCount("hiddev0", HIDIOCGDEVINFO), rounds);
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
  expectRecords(readRecords(second), joined({numbered(5, 10), numbered(2, 50)}));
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

// A read takes every record waiting, whole records up to its buffer, however they were batched, as the
// kernel's does; an empty batch is nothing to read, and a buffer under one record reads 0 bytes.
TEST_F(Emulator, ReadsTakeEveryWaitingRecordUpToTheBuffer) {
  openDefault();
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

  std::vector<char> tooSmall(sizeof(hiddev_event) - 1);
  EXPECT_EQ(read(fd, tooSmall.data(), tooSmall.size()), 0) << "with nothing waiting, on a blocking descriptor";
  emulator.deliver("hiddev0", numbered(1));
  EXPECT_EQ(read(fd, tooSmall.data(), tooSmall.size()), 0) << strerror(errno);
  expectRecords(readRecords(fd), numbered(1));
}

// An answer in parts: each part arrives at its own time after the report. A read after both have arrived
// takes them in one; batchReads keeps them apart.
TEST_F(Emulator, TimedAnswerArrivesInPartsAndAReadAfterBothTakesThemInOne) {
  openDefault();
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
  batched.batchReads = true;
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

// `count` records numbered from `first` (the number as the value), delivered in batches of `batchSize`.
void deliverCounted(UpsEmulator& emulator, int count, int batchSize, int first = 0) {
  for (int start = first; start < first + count; start += batchSize) {
    Batch batch;
    for (int i = start; i < std::min(start + batchSize, first + count); ++i)
      batch.push_back(ups::Record{0xFF8600FD, i});
    emulator.deliver("hiddev0", batch);
  }
}

// Reads until the descriptor is not readable: the values read, and how many reads it took.
std::pair<std::vector<int32_t>, int> readEverything(int fd, size_t room) {
  std::vector<int32_t> values;
  int reads = 0;
  while (pollReadable(fd, 0ms) == 1 && reads < 10000) {
    ReadResult got = readRecords(fd, room);
    ++reads;
    if (got.bytes < 0) break;
    for (const hiddev_event& event : got.events) values.push_back(event.value);
  }
  return {values, reads};
}

std::vector<int32_t> countedFrom(int first, int count) {
  std::vector<int32_t> values(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) values[static_cast<size_t>(i)] = first + i;
  return values;
}

// The kernel's ring of 2048 records per descriptor: the head advances with no look at the tail, so the
// 2048th unread record makes the ring read as empty, and later records queue anew. A reader that does not
// keep up sees the last n mod 2048 of n records, whichever way they were batched and read.
struct RingCase {
  const char* name;
  int records;
  int batchSize;
  bool batchReads;
  int keptFrom;  // the first record still there; the rest up to `records` follow
  int reads;     // reads that take them (room for 4096 records each)
};

class RecordRing : public Emulator, public ::testing::WithParamInterface<RingCase> {};

TEST_P(RecordRing, UnreadRecordsBeyondTheRingAreLostAsTheKernelLosesThem) {
  NodeConfig config;
  config.batchReads = GetParam().batchReads;
  openDefault(config);
  deliverCounted(emulator, GetParam().records, GetParam().batchSize);
  auto [values, reads] = readEverything(fd, 4096);
  EXPECT_EQ(values, countedFrom(GetParam().keptFrom, GetParam().records - GetParam().keptFrom));
  EXPECT_EQ(reads, GetParam().reads);
  EXPECT_EQ(pollReadable(fd, 0ms), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Emulator, RecordRing,
    ::testing::Values(RingCase{"OneRecordShortOfTheRingIsKeptWhole", 2047, 2047, false, 0, 1},
                      RingCase{"TheRingsWorthReadsAsNothing", 2048, 2048, false, 2048, 0},
                      RingCase{"TwoBeyondTheRingAreTheLastTwo", 2050, 2050, false, 2048, 1},
                      RingCase{"TwoBeyondTheRingInSmallBatches", 2050, 10, false, 2048, 1},
                      RingCase{"TwiceAroundInSingleRecords", 4097, 1, false, 4096, 1},
                      RingCase{"BatchReadsOneShortIsKeptBatchByBatch", 2047, 100, true, 0, 21},
                      RingCase{"BatchReadsKeepTheRestOfTheBatchThatOverran", 2050, 1000, true, 2048, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Each descriptor has a ring of its own: one that keeps reading loses nothing while one beside it that
// does not read loses what its ring could not hold.
TEST_F(Emulator, OnlyTheRingOfADescriptorThatDoesNotKeepUpLosesRecords) {
  openDefault();
  int idle = openNode();
  ASSERT_GE(idle, 0);
  std::vector<int32_t> read;
  for (int start = 0; start < 3000; start += 1000) {
    deliverCounted(emulator, 1000, 50, start);
    auto [values, reads] = readEverything(fd, 4096);
    read.insert(read.end(), values.begin(), values.end());
  }
  EXPECT_EQ(read, countedFrom(0, 3000));
  EXPECT_EQ(readEverything(idle, 4096).first, countedFrom(2048, 3000 - 2048));
  close(idle);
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
  // A terminal whose last close the kernel had not finished in time waits for a later emulator's end to
  // find it hung up; on a loaded machine more than one may wait. Down to the one the last round may leave:
  // each time a master hangs up, an emulator without nodes ends and closes it; for up to kPatience.
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (openDescriptors() > before + 1) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    std::vector<pollfd> masters = terminalMasters();
    if (poll(masters.data(), masters.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    { UpsEmulator sweep; }
  }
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


// --- Non-blocking descriptors, empty reads --------------------------------------------------------------

// One read() on another thread, so that a read that waits wrongly fails the test instead of hanging it
// (the read left waiting ends with EBADF when the test closes the descriptor).
ReadResult readWithin(int fd, std::chrono::milliseconds limit, size_t room = 64) {
  auto result = std::make_shared<std::promise<ReadResult>>();
  std::future<ReadResult> done = result->get_future();
  std::thread([fd, room, result] { result->set_value(readRecords(fd, room)); }).detach();
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the read of descriptor " << fd << " waited";
    return ReadResult{-2, 0, {}};
  }
  return done.get();
}

int setNonblocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  return fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

// A read with nothing queued fails with EAGAIN at once on a descriptor that is non-blocking, by its open
// flags or made so later; a blocking one waits, as before, also after O_NONBLOCK is taken off again.
TEST_F(Emulator, NonBlockingDescriptorReadsFailWithEagainAndBlockingOnesWait) {
  emulator.addNode({});
  int nonblocking = open("/dev/usb/hiddev0", O_RDWR | O_NONBLOCK);
  ASSERT_GE(nonblocking, 0);
  ReadResult nothing = readWithin(nonblocking, kPatience);
  EXPECT_EQ(nothing.bytes, -1);
  EXPECT_EQ(nothing.err, EAGAIN);
  emulator.deliver("hiddev0", numbered(3));
  expectRecords(readWithin(nonblocking, kPatience), numbered(3));
  EXPECT_EQ(readWithin(nonblocking, kPatience).err, EAGAIN);
  close(nonblocking);

  fd = openNode();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(setNonblocking(fd, true), 0);
  EXPECT_EQ(readWithin(fd, kPatience).err, EAGAIN) << "O_NONBLOCK set by F_SETFL";
  ASSERT_EQ(setNonblocking(fd, false), 0);
  auto reader = std::async(std::launch::async, [this] { return readRecords(fd); });
  ASSERT_TRUE(emulator.waitForReads("hiddev0", 4, kPatience));
  EXPECT_EQ(reader.wait_for(30ms), std::future_status::timeout) << "a blocking read did not wait";
  emulator.deliver("hiddev0", numbered(2, 7));
  ASSERT_EQ(reader.wait_for(kPatience), std::future_status::ready);
  expectRecords(reader.get(), numbered(2, 7));
}

// The node is readable while empty reads remain; each finds nothing (EAGAIN on a non-blocking descriptor)
// and leaves the pending batch for the read after them.
TEST_F(Emulator, EmptyReadsFindNothingWhilePollCallsTheNodeReadable) {
  openDefault();
  ASSERT_EQ(setNonblocking(fd, true), 0);
  emulator.emptyReads("hiddev0", 1);
  ASSERT_EQ(pollReadable(fd, 0ms), 1) << "nothing pending, yet an empty read due";
  EXPECT_EQ(readWithin(fd, kPatience).err, EAGAIN);
  EXPECT_EQ(pollReadable(fd, 0ms), 0);

  emulator.deliver("hiddev0", numbered(4));
  emulator.emptyReads("hiddev0", 2);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(selectReadable(fd, 0ms), 1) << "empty read " << i;
    ReadResult empty = readWithin(fd, kPatience);
    EXPECT_EQ(empty.bytes, -1) << "empty read " << i;
    EXPECT_EQ(empty.err, EAGAIN) << "empty read " << i;
  }
  EXPECT_EQ(emulator.pendingBatches("hiddev0"), 1u);
  ASSERT_EQ(pollReadable(fd, 0ms), 1);
  expectRecords(readWithin(fd, kPatience), numbered(4));
  EXPECT_EQ(pollReadable(fd, 0ms), 0);
}

// A blocking read that finds nothing waits, as the kernel's does, for a record that comes after it.
TEST_F(Emulator, EmptyReadOfABlockingDescriptorWaitsForTheNextDelivery) {
  openDefault();
  emulator.deliver("hiddev0", numbered(3));
  emulator.emptyReads("hiddev0", 1);
  auto reader = std::async(std::launch::async, [this] { return readRecords(fd); });
  ASSERT_TRUE(emulator.waitForReads("hiddev0", 1, kPatience));
  EXPECT_EQ(reader.wait_for(30ms), std::future_status::timeout) << "the empty read did not wait";
  emulator.deliver("hiddev0", numbered(2, 50));
  ASSERT_EQ(reader.wait_for(kPatience), std::future_status::ready);
  expectRecords(reader.get(), joined({numbered(3), numbered(2, 50)}));  // then it takes all that waits
  EXPECT_EQ(pollReadable(fd, 0ms), 0);
}

// --- Held reports and closes ------------------------------------------------------------------------------

// A held HIDIOCSREPORT waits inside the call on the writer's thread (umockdev's worker goes on answering
// the other ioctls) and makes close() of any descriptor of its node wait for its return, as the kernel's
// node lock does; descriptors of other nodes close at once.
TEST_F(Emulator, HeldReportMakesOpensIoctlsAndClosesOfItsNodeWaitForIt) {
  openDefault();
  NodeConfig otherConfig;
  otherConfig.name = "hiddev1";
  emulator.addNode(otherConfig);
  int sameNode = openNode();
  int otherNode = openNode("hiddev1");
  int queried = openNode();
  ASSERT_GE(sameNode, 0);
  ASSERT_GE(otherNode, 0);
  ASSERT_GE(queried, 0);
  constexpr auto kHold = 1000ms;  // long against a close, which takes microseconds
  emulator.holdReports("hiddev0", kHold);

  const auto sent = std::chrono::steady_clock::now();
  auto writer = std::async(std::launch::async, [this] { return sendReport(fd, {0x42}); });
  ASSERT_TRUE(emulator.waitForHeldReport("hiddev0", kPatience));
  EXPECT_TRUE(emulator.outputReports("hiddev0").empty()) << "the held report reached the device";
  // An ioctl of another descriptor of the node and an open of the node wait for it, as the kernel's do;
  // those of another node do not.
  hiddev_devinfo info{};
  auto devinfo = std::async(std::launch::async, [&] { return ioctl(queried, HIDIOCGDEVINFO, &info); });
  auto opening = std::async(std::launch::async, [] { return open("/dev/usb/hiddev0", O_RDWR); });
  ASSERT_TRUE(emulator.waitForHeldBack("hiddev0", 2, kPatience)) << "the query and the open went on";
  hiddev_devinfo otherInfo{};
  EXPECT_EQ(ioctl(otherNode, HIDIOCGDEVINFO, &otherInfo), 0);
  EXPECT_EQ(devinfo.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(opening.wait_for(0ms), std::future_status::timeout);

  close(otherNode);
  EXPECT_TRUE(emulator.waitForHeldReport("hiddev0", 0ms)) << "the other node's close waited";
  EXPECT_EQ(emulator.closesThatWaitedForAReport("hiddev1"), 0);

  close(sameNode);
  EXPECT_EQ(emulator.outputReports("hiddev0").size(), 1u) << "the close returned before the write";
  EXPECT_EQ(emulator.closesThatWaitedForAReport("hiddev0"), 1);
  ASSERT_EQ(writer.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(writer.get(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, kHold) << "the report was not held";
  EXPECT_FALSE(emulator.waitForHeldReport("hiddev0", 0ms));
  ASSERT_EQ(devinfo.wait_for(kPatience), std::future_status::ready) << "the query still waits";
  EXPECT_EQ(devinfo.get(), 0);
  ASSERT_EQ(opening.wait_for(kPatience), std::future_status::ready) << "the open still waits";
  const int opened = opening.get();
  EXPECT_GE(opened, 0);
  if (opened >= 0) close(opened);
  close(queried);

  // Only `count` reports are held, and a close with none inside does not wait.
  ASSERT_EQ(sendReport(fd, {0x43}), 0);
  EXPECT_EQ(emulator.outputReports("hiddev0").size(), 2u);
  close(fd);
  fd = -1;
  EXPECT_EQ(emulator.closesThatWaitedForAReport("hiddev0"), 1);
}

// --- Calls on closed descriptors -------------------------------------------------------------------------

// Every kind of call on the number of a closed emulated descriptor is counted (and gets what the kernel
// gives for a closed number), until open() hands the number out again; a number that something else took
// meanwhile (here an eventfd) is that descriptor's own.
TEST_F(Emulator, CallsOnAClosedDescriptorAreCountedUntilTheNumberIsTakenAgain) {
  // umockdev's worker thread makes and drops sockets of this process as descriptors come and go; freed
  // numbers below the closed one keep those from taking it while the test calls on it.
  std::vector<int> placeholders;
  for (int i = 0; i < 8; ++i) placeholders.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  openDefault();
  ASSERT_EQ(emulator.callsOnClosedDescriptors(), 0);
  const int closed = fd;
  ASSERT_EQ(close(fd), 0);
  fd = -1;
  for (int placeholder : placeholders) close(placeholder);
  EXPECT_EQ(emulator.callsOnClosedDescriptors(), 0) << "the close itself counted";

  // umockdev's worker may still take the number for a socket of its own at any moment (a machine under
  // load shows it): only calls that never wait and change nothing are made on it, and the kernel's answer
  // for a closed number is checked only while the number is still free.
  const bool stillFree = fcntl(closed, F_GETFL) == -1 && errno == EBADF;
  pollfd p{closed, POLLIN, 0};
  EXPECT_GE(poll(&p, 1, 0), 0);
  if (stillFree) {
    EXPECT_EQ(p.revents, POLLNVAL);
  }
  hiddev_devinfo info{};
  EXPECT_EQ(ioctl(closed, HIDIOCGDEVINFO, &info), -1);
  if (!stillFree) {
    // The first call that found the number open took its mark away: only the fcntl() may have counted,
    // in its own check before the number was taken.
    EXPECT_LE(emulator.callsOnClosedDescriptors(), 1) << "calls on the number that umockdev took were counted";
    GTEST_SKIP() << "umockdev took the closed number meanwhile; the calls that remain would reach its socket";
  }
  EXPECT_EQ(errno, EBADF);
  // The number may still be taken by umockdev while the calls below run: their answers are checked only
  // when it was free after them too.
  const int selected = selectReadable(closed, 0ms);
  const int selectErrno = errno;
  char buffer[8];
  const ssize_t readBytes = read(closed, buffer, sizeof buffer);
  const int readErrno = errno;
  const int closedAgain = close(closed);
  const int closeErrno = errno;
  if (!(fcntl(closed, F_GETFL) == -1 && errno == EBADF))
    GTEST_SKIP() << "umockdev took the closed number during the calls; they reached its socket";
  EXPECT_EQ(selected, -1);
  EXPECT_EQ(selectErrno, EBADF);
  EXPECT_EQ(readBytes, -1);
  EXPECT_EQ(readErrno, EBADF);
  EXPECT_EQ(closedAgain, -1);
  EXPECT_EQ(closeErrno, EBADF);
  EXPECT_EQ(emulator.callsOnClosedDescriptors(), 7) << "the last fcntl() counts too";

  int wake = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(wake, 0);
  ASSERT_EQ(dup2(wake, closed), closed);  // something other than open() takes the number
  EXPECT_EQ(pollReadable(closed, 0ms), 0);
  EXPECT_EQ(close(closed), 0);
  close(wake);
  EXPECT_EQ(emulator.callsOnClosedDescriptors(), 7);

  fd = openNode();
  ASSERT_GE(fd, 0);
  const int reopened = fd;
  ASSERT_EQ(close(fd), 0);
  fd = openNode();  // the lowest free number: most likely the one just closed
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pollReadable(fd, 0ms), 0);
  EXPECT_EQ(ioctl(fd, HIDIOCGDEVINFO, &info), 0);
  EXPECT_EQ(emulator.callsOnClosedDescriptors(), 7) << "calls on the reopened number " << reopened << " counted";
}

// --- Answer timing ---------------------------------------------------------------------------------------

// How a test's answers are set up: scripted one by one, or one automatic answer for every report.
struct AnswerTimingCase {
  const char* what;
  bool automatic;
  friend void PrintTo(const AnswerTimingCase& c, std::ostream* out) { *out << c.what; }
};

class AnswerTiming : public ::testing::TestWithParam<AnswerTimingCase> {};

// Every answer is due `delay` after the report it answers, however late the earlier answers are: reports
// at 0 ms, 100 ms and (C) right after the first answer came are answered at 300, 400 and 300 after C, each
// with its own answer. Answers timed from the previous answer would bring the second 300 ms after the first.
TEST_P(AnswerTiming, EachAnswerIsDueItsDelayAfterItsOwnReport) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kDelay = 300ms;
  UpsEmulator emulator;
  emulator.addNode({});
  if (GetParam().automatic) {
    emulator.setAutoAnswer(
        "hiddev0", [](const ups::OutputReport& report) { return std::vector<Batch>{numbered(1, report.values.at(0))}; },
        kDelay);
  } else {
    for (int first : {0xA1, 0xB2, 0xC3}) emulator.scriptAnswer("hiddev0", {numbered(1, first)}, kDelay);
  }
  int fd = openNode();
  ASSERT_GE(fd, 0);
  const auto sentA = Clock::now();
  ASSERT_EQ(sendReport(fd, {0xA1}), 0);
  std::this_thread::sleep_for(100ms);  // the second report 100 ms after the first
  const auto sentB = Clock::now();
  ASSERT_EQ(sendReport(fd, {0xB2}), 0);

  ASSERT_TRUE(emulator.waitForDeliveries("hiddev0", 1, kPatience));
  const auto arrivedA = Clock::now();
  const auto sentC = Clock::now();
  ASSERT_EQ(sendReport(fd, {0xC3}), 0);
  ASSERT_TRUE(emulator.waitForDeliveries("hiddev0", 2, kPatience));
  const auto arrivedB = Clock::now();
  ASSERT_TRUE(emulator.waitForDeliveries("hiddev0", 3, kPatience));
  const auto arrivedC = Clock::now();

  EXPECT_GE(arrivedA - sentA, kDelay);
  EXPECT_GE(arrivedB - sentB, kDelay);
  EXPECT_GE(arrivedC - sentC, kDelay);
  EXPECT_LT(arrivedB - arrivedA, kDelay) << "the second answer was timed from the first answer";
  expectRecords(readWithin(fd, kPatience), joined({numbered(1, 0xA1), numbered(1, 0xB2), numbered(1, 0xC3)}));
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(Answers, AnswerTiming,
                         ::testing::Values(AnswerTimingCase{"Scripted", false}, AnswerTimingCase{"Automatic", true}),
                         [](const auto& info) { return std::string(info.param.what); });

// An answer with a shorter delay comes before an earlier report's longer one.
TEST_F(Emulator, AShorterDelayedAnswerOvertakesAnEarlierLongerOne) {
  openDefault();
  emulator.scriptAnswer("hiddev0", {numbered(1, 1)}, 400ms);
  emulator.scriptAnswer("hiddev0", {numbered(1, 2)}, 10ms);
  ASSERT_EQ(sendReport(fd, {1}), 0);
  ASSERT_EQ(sendReport(fd, {2}), 0);
  ASSERT_EQ(pollReadable(fd, kPatience), 1);
  expectRecords(readWithin(fd, kPatience), numbered(1, 2));
  ASSERT_EQ(pollReadable(fd, kPatience), 1);
  expectRecords(readWithin(fd, kPatience), numbered(1, 1));
}

// The vendor that HIDIOCGDEVINFO answers, or -errno.
int devinfoVendor(int fd) {
  hiddev_devinfo info{};
  if (ioctl(fd, HIDIOCGDEVINFO, &info) < 0) return -errno;
  return info.vendor;
}

// The answer that the replug tests' UPS gives to a report: two records counting up from its first value.
std::vector<Batch> countingAnswer(const ups::OutputReport& report) {
  return {numbered(2, report.values.empty() ? 0 : report.values[0])};
}

// Unplugged, removed and plugged in again, three times over: each time a new device under the same name,
// which new descriptors discover, write to and get answers from (the automatic answer carries over, an
// unused scripted one does not), while every descriptor of an earlier device stays gone for good and never
// sees the new device's records. The counters go on counting for the name.
TEST_F(Emulator, ReplugShowsANewDeviceWhileEarlierDescriptorsStayGone) {
  emulator.addNode({});
  emulator.setAutoAnswer("hiddev0", countingAnswer, 20ms);
  EXPECT_THROW(emulator.replug("hiddev0"), std::logic_error) << "replug of a node that is shown";
  EXPECT_THROW(emulator.replug("hiddev9"), std::invalid_argument);
  std::vector<int> earlier;  // descriptors of unplugged devices, still open
  std::set<std::pair<ino_t, dev_t>> files;  // which file each device's node was, as stat() tells
  for (int cycle = 0; cycle < 4; ++cycle) {
    SCOPED_TRACE("device " + std::to_string(cycle));
    struct stat node {};
    ASSERT_EQ(stat("/dev/usb/hiddev0", &node), 0) << strerror(errno);
    EXPECT_TRUE(files.insert({node.st_ino, node.st_rdev}).second) << "the node is the earlier device's file";
    int current = openNode();
    ASSERT_GE(current, 0) << strerror(errno);
    EXPECT_EQ(devinfoVendor(current), 0x0B2C);
    EXPECT_EQ(sysfsText("/sys/class/usbmisc/hiddev0/device/../idVendor"), "0b2c\n");
    EXPECT_EQ(pollReadable(current, 0ms), 0) << "a new device has nothing to read";
    const int first = 10 * cycle + 1;
    ASSERT_EQ(sendReport(current, {first}), 0);
    ASSERT_EQ(pollReadable(current, kPatience), 1);
    expectRecords(readRecords(current), numbered(2, first));
    emulator.deliver("hiddev0", numbered(3, 100));
    expectRecords(readRecords(current), numbered(3, 100));
    for (int old : earlier) {
      EXPECT_EQ(pollEvents(old), POLLERR | POLLHUP) << "an unplugged device's descriptor is not hung up";
      EXPECT_EQ(readRecords(old).err, EIO) << "an earlier descriptor got the new device's records";
      EXPECT_EQ(devinfoVendor(old), -ENODEV);
      EXPECT_EQ(sendReport(old, {1}), ENODEV);
    }
    EXPECT_EQ(emulator.outputReports("hiddev0").size(), static_cast<size_t>(cycle + 1));
    EXPECT_EQ(emulator.totalOpens("hiddev0"), cycle + 1);
    EXPECT_EQ(emulator.openCount("hiddev0"), cycle + 1);

    emulator.scriptAnswer("hiddev0", {numbered(1, 99)});  // never used: the replug drops it
    emulator.unplug("hiddev0");
    emulator.removeNode("hiddev0");
    EXPECT_EQ(openNode(), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(sysfsText("/sys/class/usbmisc/hiddev0/device/../idVendor"), "(No such file or directory)");
    earlier.push_back(current);
    emulator.replug("hiddev0");
  }
  EXPECT_EQ(emulator.pendingBatches("hiddev0"), 0u);
  for (int old : earlier) close(old);
  EXPECT_EQ(emulator.openCount("hiddev0"), 0);
}

// What this process's descriptors are, to say which ones were left.
std::string describeDescriptors() {
  std::string text;
  DIR* dir = opendir("/proc/self/fd");
  for (dirent* entry; (entry = readdir(dir)) != nullptr;) {
    char target[128] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (entry->d_name[0] != '.' && readlink(link.c_str(), target, sizeof target - 1) > 0)
      text += std::string(" ") + entry->d_name + "=" + target;
  }
  closedir(dir);
  return text;
}

// Replugs do not add up: a removed device that no descriptor holds gives its terminal back, and one that
// a descriptor still holds keeps it (readable, EIO) until that descriptor is closed.
//
// umockdev's worker thread learns of a descriptor when it takes the descriptor's connection, a moment after
// the open() returned (at the latest when the descriptor's first ioctl is answered), and of its close a
// moment after the close: until then the device it counts the descriptor for keeps its terminal. It also
// makes descriptors of its own once, on that thread, when it takes its first connection. So the count
// before the cycles is taken once a descriptor has made an ioctl and umockdev has let it go, and the counts
// after them are waited for.
TEST_F(Emulator, ReplugsGiveEarlierTerminalsBackOnceNothingHoldsThem) {
  emulator.addNode({});
  auto cycle = [&] {
    emulator.unplug("hiddev0");
    emulator.removeNode("hiddev0");
    emulator.replug("hiddev0");
  };
  const size_t masters = terminalMasters().size();  // the device's, and any an earlier test left held
  int first = openNode();
  ASSERT_GE(first, 0);
  ASSERT_EQ(devinfoVendor(first), 0x0B2C);
  close(first);
  cycle();
  ASSERT_TRUE(eventually([&] { return terminalMasters().size() == masters; }))
      << "the first device's terminal was not given back: " << describeDescriptors();
  const int descriptors = openDescriptors();
  for (int i = 0; i < 100; ++i) {
    int node = openNode();
    ASSERT_GE(node, 0) << "cycle " << i;
    close(node);
    cycle();
  }
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= descriptors && terminalMasters().size() == masters; }))
      << openDescriptors() << " descriptors, " << descriptors << " before the cycles:" << describeDescriptors();

  // Known to umockdev before the replugs (by its ioctl), as a client's descriptor is once it has asked for
  // the device's IDs: else umockdev could count it for the device that the first replug makes.
  int held = openNode();
  ASSERT_GE(held, 0);
  ASSERT_EQ(devinfoVendor(held), 0x0B2C);
  cycle();
  cycle();
  EXPECT_EQ(terminalMasters().size(), masters + 1) << "the held device's terminal stays:" << describeDescriptors();
  EXPECT_EQ(pollReadable(held, 0ms), 1);
  EXPECT_EQ(readRecords(held).err, EIO);
  close(held);
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= descriptors && terminalMasters().size() == masters; }))
      << openDescriptors() << " descriptors after the close, " << descriptors << " before:" << describeDescriptors();
}

// Only the last output reports are kept, with a count of all.
TEST_F(Emulator, OutputReportsKeptAreTheLastOnesAndTheCountIsOfAll) {
  openDefault();
  const int sent = static_cast<int>(UpsEmulator::kKeptOutputReports) + 44;
  for (int i = 0; i < sent; ++i) ASSERT_EQ(sendReport(fd, {i % 256, i / 256}), 0) << "report " << i;
  EXPECT_EQ(emulator.outputReportCount("hiddev0"), static_cast<size_t>(sent));
  EXPECT_TRUE(emulator.waitForOutputReports("hiddev0", static_cast<size_t>(sent), 0ms));
  std::vector<ups::OutputReport> kept = emulator.outputReports("hiddev0");
  ASSERT_EQ(kept.size(), UpsEmulator::kKeptOutputReports);
  EXPECT_EQ(kept.front().values, (std::vector<int32_t>{44, 0}));
  EXPECT_EQ(kept.back().values, (std::vector<int32_t>{(sent - 1) % 256, (sent - 1) / 256}));
}

// A client that looks for its UPS again and again while it is unplugged: every open() of the removed
// node fails with ENOENT, however often (umockdev alone would end the process after about 50).
TEST_F(Emulator, OpenOfARemovedNodeFailsWithEnoentEveryTime) {
  emulator.addNode({});
  emulator.removeNode("hiddev0");
  for (int attempt = 0; attempt < 200; ++attempt) {
    ASSERT_EQ(openNode(), -1) << "attempt " << attempt;
    ASSERT_EQ(errno, ENOENT) << "attempt " << attempt;
  }
  emulator.replug("hiddev0");
  fd = openNode();
  EXPECT_GE(fd, 0) << strerror(errno);
}

// --- The UPS's own reports -------------------------------------------------------------------------------

// Every record waiting on the descriptor, however many reads it takes (one batch per read, or more).
std::vector<hiddev_event> readEverything(int fd) {
  std::vector<hiddev_event> records;
  while (pollReadable(fd, 0ms) == 1) {
    ReadResult got = readRecords(fd);
    if (got.bytes <= 0) break;
    records.insert(records.end(), got.events.begin(), got.events.end());
  }
  return records;
}

std::vector<std::pair<uint32_t, int32_t>> usagesAndValues(const std::vector<hiddev_event>& records) {
  std::vector<std::pair<uint32_t, int32_t>> pairs;
  for (const hiddev_event& record : records) pairs.emplace_back(record.hid, record.value);
  return pairs;
}

// A burst reaches every descriptor open, behind what it holds and in order with the answers, and is no
// delivery: a test that waits for an answer is not woken by it.
TEST_F(Emulator, SpokenReportsReachEveryDescriptorAndAreNoDeliveries) {
  openDefault();
  int second = openNode();
  ASSERT_GE(second, 0);
  const Batch own = ups::ownReport(42);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].usage, 0x00850066u);
  EXPECT_EQ(own[0].value, 42);
  emulator.deliver("hiddev0", numbered(2));
  emulator.speakNow("hiddev0", 3);
  emulator.speakNow("hiddev0", 1, ups::ownReport(7));
  EXPECT_EQ(emulator.reportsSpoken("hiddev0"), 4u);
  EXPECT_EQ(emulator.deliveries("hiddev0"), 1u);
  EXPECT_FALSE(emulator.waitForDeliveries("hiddev0", 2, 20ms)) << "a spoken report counted as a delivery";
  emulator.scriptAnswer("hiddev0", {numbered(1, 9)});
  ASSERT_EQ(sendReport(fd, {1}), 0);
  ASSERT_TRUE(emulator.waitForDeliveries("hiddev0", 2, kPatience));
  const std::vector<std::pair<uint32_t, int32_t>> expected{
      {0xFF8600FD, 0}, {0xFF8600FD, 1}, {0x00850066, 100}, {0x00850066, 100},
      {0x00850066, 100}, {0x00850066, 7}, {0xFF8600FD, 9}};
  EXPECT_EQ(usagesAndValues(readEverything(fd)), expected);
  EXPECT_EQ(usagesAndValues(readEverything(second)), expected);
  close(second);

  EXPECT_THROW(emulator.speakNow("hiddev0", 0), std::invalid_argument);
  EXPECT_THROW(emulator.speakEvery("hiddev0", -1ms), std::invalid_argument);
  EXPECT_THROW(emulator.speakNow("hiddev9"), std::invalid_argument);
  EXPECT_THROW(emulator.speakEvery("hiddev9", 5ms), std::invalid_argument);
  EXPECT_THROW(emulator.reportsSpoken("hiddev9"), std::invalid_argument);
}

// On a timer the UPS speaks at its period, never faster, whatever the answers do; it is silent while
// unplugged and removed, speaks on over a replug, and a new period or report replaces the old one.
TEST_F(Emulator, SpeakingEveryPeriodGoesOnOverAReplugAndStopsWhileUnplugged) {
  openDefault();
  const auto start = std::chrono::steady_clock::now();
  emulator.speakEvery("hiddev0", 5ms);
  emulator.setAutoAnswer("hiddev0", countingAnswer);
  ASSERT_TRUE(emulator.waitForReportsSpoken("hiddev0", 10, kPatience));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms) << "10 reports at 5 ms came early";
  ASSERT_EQ(sendReport(fd, {20}), 0);
  ASSERT_TRUE(emulator.waitForDeliveries("hiddev0", 1, kPatience));
  std::vector<hiddev_event> records = readEverything(fd);
  auto answer = std::find_if(records.begin(), records.end(), [](const hiddev_event& r) { return r.hid == 0xFF8600FD; });
  ASSERT_NE(answer, records.end());
  EXPECT_EQ(answer->value, 20);
  EXPECT_GE(std::count_if(records.begin(), records.end(), [](const hiddev_event& r) { return r.hid == 0x00850066; }),
            10);

  emulator.unplug("hiddev0");
  const size_t whenUnplugged = emulator.reportsSpoken("hiddev0");
  EXPECT_FALSE(emulator.waitForReportsSpoken("hiddev0", whenUnplugged + 1, 30ms)) << "an unplugged UPS spoke";
  emulator.removeNode("hiddev0");
  emulator.speakNow("hiddev0", 5);
  EXPECT_FALSE(emulator.waitForReportsSpoken("hiddev0", whenUnplugged + 1, 30ms)) << "a removed UPS spoke";
  EXPECT_EQ(readRecords(fd).err, EIO);

  // The new report is set while the UPS is away, so that no report of the old one can still be on its
  // way to the new device's descriptor.
  emulator.speakEvery("hiddev0", 5ms, ups::ownReport(55));
  emulator.replug("hiddev0");
  int current = openNode();
  ASSERT_GE(current, 0);
  ASSERT_TRUE(emulator.waitForReportsSpoken("hiddev0", whenUnplugged + 3, kPatience)) << "silent after the replug";
  ASSERT_EQ(pollReadable(current, kPatience), 1);
  ReadResult spoken = readRecords(current, 1);
  ASSERT_EQ(spoken.bytes, static_cast<ssize_t>(sizeof(hiddev_event)));
  EXPECT_EQ(spoken.events[0].hid, 0x00850066u);
  EXPECT_EQ(spoken.events[0].value, 55) << "the new report did not replace the old";

  emulator.stopSpeaking("hiddev0");
  const size_t whenStopped = emulator.reportsSpoken("hiddev0");
  EXPECT_FALSE(emulator.waitForReportsSpoken("hiddev0", whenStopped + 1, 30ms)) << "it spoke on after the stop";
  EXPECT_EQ(emulator.deliveries("hiddev0"), 1u);
  emulator.speakEvery("hiddev0", std::chrono::hours(1));  // pending at the emulator's end, which must not wait
  close(current);
}

#ifdef EMULATE_CLIENT
// --- Children of this process, under the same preloads, while this process drives their emulator --------

extern "C" char** environ;

// A child of this process, its standard output on a pipe (and its input too, when asked), in a process
// group of its own when asked, so that one that hangs can be named and killed as one. pid -1 when it
// could not start.
struct PipedChild {
  pid_t pid = -1;
  int input = -1, output = -1;
};

PipedChild spawnPiped(char* const argv[], bool withInput, bool ownGroup) {
  PipedChild child;
  int toChild[2] = {-1, -1}, fromChild[2] = {-1, -1};
  if (pipe2(fromChild, O_CLOEXEC) != 0) return child;
  if (withInput && pipe2(toChild, O_CLOEXEC) != 0) {
    close(fromChild[0]);
    close(fromChild[1]);
    return child;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (withInput) posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (ownGroup) {
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  }
  if (posix_spawn(&child.pid, argv[0], &actions, &attributes, argv, environ) != 0) child.pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(fromChild[1]);
  if (withInput) close(toChild[0]);
  child.input = toChild[1];
  child.output = fromChild[0];
  if (child.pid < 0) {
    if (withInput) close(child.input);
    close(child.output);
    child.input = child.output = -1;
  }
  return child;
}

enum class PipeRead { More, Ended, TimedOut };

// Appends what comes next on FD to BUFFER, waiting for it until END.
PipeRead readMore(int fd, std::string& buffer, std::chrono::steady_clock::time_point end) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    int ready = left.count() <= 0 ? 0 : poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return PipeRead::TimedOut;
    char chunk[512];
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return PipeRead::Ended;
    buffer.append(chunk, static_cast<size_t>(got));
    return PipeRead::More;
  }
}

// emulate_client in its "commands" mode as a child of this process (which owns the emulator), under this
// process's preloads and testbed. Each ask() answers the child's one line, or says what did not come.
class ChildClient {
 public:
  ChildClient() {
    std::signal(SIGPIPE, SIG_IGN);  // a child that died must fail the test, not end it
    char program[] = EMULATE_CLIENT;
    char mode[] = "commands";
    char* argv[] = {program, mode, nullptr};
    child_ = spawnPiped(argv, /*withInput=*/true, /*ownGroup=*/false);
  }
  ~ChildClient() {
    if (child_.pid <= 0) return;
    ask("exit");
    close(child_.input);
    // The child ends within its watchdog's 20 s even when it hangs; the pipe's end says it has.
    for (std::string line; line.rfind("(child ended", 0) != 0;) {
      line = nextLine(25s);
      if (line.rfind("(no answer", 0) == 0) {
        kill(child_.pid, SIGKILL);
        break;
      }
    }
    int status = 0;
    waitpid(child_.pid, &status, 0);
    close(child_.output);
  }
  ChildClient(const ChildClient&) = delete;
  ChildClient& operator=(const ChildClient&) = delete;

  std::string ask(const std::string& command, std::chrono::milliseconds limit = kPatience) {
    std::string line = command + "\n";
    if (write(child_.input, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return "(cannot write)";
    return nextLine(limit);
  }

 private:
  std::string nextLine(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      switch (readMore(child_.output, buffer_, end)) {
        case PipeRead::TimedOut:
          return "(no answer within " + std::to_string(limit.count()) + " ms)";
        case PipeRead::Ended:
          return "(child ended: " + buffer_ + ")";
        case PipeRead::More:
          break;
      }
    }
  }

  PipedChild child_;
  std::string buffer_;
};

// A child's descriptors of an unplugged device stay gone after the replug, and a new open() of the child
// reaches the new device, through every cycle.
TEST_F(Emulator, ChildSeesReplugAsANewDevice) {
  emulator.addNode({});
  emulator.setAutoAnswer("hiddev0", countingAnswer);
  ChildClient child;
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE("device " + std::to_string(cycle));
    const std::string current = std::to_string(cycle);
    ASSERT_EQ(child.ask("opennb " + current), "open 0");
    EXPECT_EQ(child.ask("devinfo " + current), "devinfo 0 vendor 2860");
    ASSERT_EQ(child.ask("send " + current + " " + std::to_string(cycle + 1)), "send 0");
    ASSERT_EQ(child.ask("poll " + current + " 5000"), "poll 1");
    EXPECT_EQ(child.ask("read " + current), "read 16 values " + std::to_string(cycle + 1) + "," +
                                                std::to_string(cycle + 2));
    EXPECT_EQ(child.ask("read " + current), "read -1 EAGAIN");
    for (int old = 0; old < cycle; ++old) {
      const std::string earlier = std::to_string(old);
      EXPECT_EQ(child.ask("poll " + earlier + " 0"), "poll 1 revents ERR HUP")
          << "device " << old << " is not hung up";
      EXPECT_EQ(child.ask("read " + earlier), "read -1 EIO");
      EXPECT_EQ(child.ask("devinfo " + earlier), "devinfo -1 ENODEV");
    }
    emulator.unplug("hiddev0");
    emulator.removeNode("hiddev0");
    for (int attempt = 0; attempt < 30; ++attempt)  // 90 in all: umockdev alone ends the child after 50
      ASSERT_EQ(child.ask("open 99"), "open -1 ENOENT") << "attempt " << attempt;
    EXPECT_EQ(child.ask("read " + current), "read -1 EIO");
    emulator.replug("hiddev0");
  }
  EXPECT_EQ(emulator.outputReports("hiddev0").size(), 3u);
  EXPECT_EQ(child.ask("exit"), "bye");
}

// A child's descriptors, which read through umockdev, as this process's (AGoneDeviceReadsItsQueuedRecords-
// FirstThenEIO): the records queued before the unplug first, by a non-blocking read and by a blocking
// one, then EIO; poll() tells POLLIN, then POLLERR | POLLHUP.
TEST_F(Emulator, ChildReadsAGoneDevicesQueuedRecordsFirstThenEIO) {
  emulator.addNode({});
  ChildClient child;
  ASSERT_EQ(child.ask("opennb 0"), "open 0");
  ASSERT_EQ(child.ask("open 1"), "open 0");
  ASSERT_EQ(child.ask("opennb 2"), "open 0");
  ASSERT_EQ(child.ask("read 2"), "read -1 EAGAIN");  // takes nothing: descriptor 2 has nothing queued
  EXPECT_EQ(child.ask("poll 0 0"), "poll 0");
  emulator.deliver("hiddev0", numbered(3, 7));
  ASSERT_EQ(child.ask("poll 0 5000"), "poll 1");
  ASSERT_EQ(child.ask("read 2"), "read 24 values 7,8,9");
  emulator.unplug("hiddev0");
  emulator.removeNode("hiddev0");
  for (const std::string n : {"0", "1"}) {
    SCOPED_TRACE("descriptor " + n);
    EXPECT_EQ(child.ask("poll " + n + " 0"), "poll 1");
    EXPECT_EQ(child.ask("read " + n), "read 24 values 7,8,9");
  }
  for (const std::string n : {"0", "1", "2"}) {
    SCOPED_TRACE("descriptor " + n);
    EXPECT_EQ(child.ask("poll " + n + " 0"), "poll 1 revents ERR HUP");
    EXPECT_EQ(child.ask("read " + n), "read -1 EIO");
    EXPECT_EQ(child.ask("devinfo " + n), "devinfo -1 ENODEV");
  }
}

// As the kernel's hiddev: every descriptor of every process gets every record, a copy in a queue of its
// own, whichever process's message the answer is for and however it reads (non-blocking after poll(), or
// a blocking read()).
TEST_F(Emulator, EveryDescriptorOfEveryProcessReadsItsOwnCopyOfTheAnswer) {
  openDefault();  // this process's descriptor
  ChildClient writer, reader;
  ASSERT_EQ(writer.ask("opennb 0"), "open 0");
  ASSERT_EQ(reader.ask("opennb 0"), "open 0");
  ASSERT_EQ(reader.ask("open 1"), "open 0");  // blocking
  emulator.scriptAnswer("hiddev0", {numbered(3, 10)});
  ASSERT_EQ(writer.ask("send 0 7"), "send 0");
  const std::string row = "read 24 values 10,11,12";
  ASSERT_EQ(writer.ask("poll 0 5000"), "poll 1");
  EXPECT_EQ(writer.ask("read 0"), row);
  EXPECT_EQ(writer.ask("read 0"), "read -1 EAGAIN");
  ASSERT_EQ(reader.ask("poll 0 5000"), "poll 1") << "the writer's read took the reader's copy";
  EXPECT_EQ(reader.ask("read 0"), row);
  EXPECT_EQ(reader.ask("poll 1 0"), "poll 1");
  EXPECT_EQ(reader.ask("read 1"), row);
  ASSERT_EQ(pollReadable(fd, 0ms), 1) << "the children's reads took this process's copy";
  expectRecords(readRecords(fd), numbered(3, 10));
  EXPECT_EQ(emulator.pendingBatches("hiddev0"), 0u);
  ASSERT_EQ(emulator.outputReports("hiddev0").size(), 1u);
  EXPECT_EQ(emulator.outputReports("hiddev0")[0].values, std::vector<int32_t>{7});
}

// A child's descriptor that has read everything is not readable while another child leaves its own
// records unread (a shared readiness would make a client that polls and reads non-blocking spin), and
// wakes for the next record that is its own.
TEST_F(Emulator, ChildDescriptorIsReadableOnlyByItsOwnQueue) {
  emulator.addNode({});
  ChildClient quick, idle;
  ASSERT_EQ(quick.ask("opennb 0"), "open 0");
  ASSERT_EQ(idle.ask("opennb 0"), "open 0");
  emulator.deliver("hiddev0", numbered(2, 1));
  ASSERT_EQ(quick.ask("poll 0 5000"), "poll 1");
  EXPECT_EQ(quick.ask("read 0"), "read 16 values 1,2");
  EXPECT_EQ(quick.ask("poll 0 200"), "poll 0") << "readable by the other child's records";
  EXPECT_EQ(quick.ask("read 0"), "read -1 EAGAIN");
  EXPECT_EQ(idle.ask("poll 0 0"), "poll 1");

  emulator.deliver("hiddev0", numbered(1, 3));
  EXPECT_EQ(quick.ask("poll 0 5000"), "poll 1");
  EXPECT_EQ(quick.ask("read 0"), "read 8 values 3");
  EXPECT_EQ(quick.ask("poll 0 0"), "poll 0");
  EXPECT_EQ(idle.ask("read 0"), "read 24 values 1,2,3");
  EXPECT_EQ(idle.ask("poll 0 0"), "poll 0");
  EXPECT_EQ(emulator.pendingBatches("hiddev0"), 0u);
}

// A child's blocking read that has taken its own records waits, although another child has left its copy
// unread, and returns with the next record.
TEST_F(Emulator, ChildBlockingReadWaitsForARecordOfItsOwn) {
  emulator.addNode({});
  ChildClient waiting, idle;
  ASSERT_EQ(waiting.ask("open 0"), "open 0");
  ASSERT_EQ(idle.ask("opennb 0"), "open 0");
  emulator.deliver("hiddev0", numbered(1, 60));
  EXPECT_EQ(waiting.ask("read 0"), "read 8 values 60");
  const int readsBefore = emulator.readCount("hiddev0");
  std::thread deliverer([&] {
    // Once the child's next read has reached the node (and waits there).
    if (emulator.waitForReads("hiddev0", readsBefore + 1, kPatience)) emulator.deliver("hiddev0", numbered(1, 61));
  });
  EXPECT_EQ(waiting.ask("read 0"), "read 8 values 61") << "the read took what the other child left";
  deliverer.join();
  EXPECT_EQ(idle.ask("read 0"), "read 16 values 60,61");
  EXPECT_EQ(idle.ask("read 0"), "read -1 EAGAIN");
}

// A child's descriptor opened after a delivery sees none of it, as a late hiddev reader sees nothing of
// the records before its open().
TEST_F(Emulator, ChildDescriptorOpenedAfterADeliveryDoesNotSeeIt) {
  emulator.addNode({});
  ChildClient early, late;
  ASSERT_EQ(early.ask("opennb 0"), "open 0");
  emulator.deliver("hiddev0", numbered(1, 40));
  ASSERT_EQ(late.ask("opennb 0"), "open 0");
  EXPECT_EQ(late.ask("poll 0 200"), "poll 0");
  EXPECT_EQ(late.ask("read 0"), "read -1 EAGAIN");
  emulator.deliver("hiddev0", numbered(1, 41));
  ASSERT_EQ(late.ask("poll 0 5000"), "poll 1");
  EXPECT_EQ(late.ask("read 0"), "read 8 values 41");
  EXPECT_EQ(early.ask("read 0"), "read 16 values 40,41");
  EXPECT_EQ(early.ask("read 0"), "read -1 EAGAIN");
}

// A child's descriptor has the kernel's ring of 2048 records too, read through umockdev whether it blocks
// or not: of 2050 unread records the last 2 are left, and 2048 unread ones read as nothing.
TEST_F(Emulator, ChildDescriptorsRingLosesWhatItCannotHoldAsTheKernelsDoes) {
  emulator.addNode({});
  ChildClient blocking, nonblocking;
  ASSERT_EQ(blocking.ask("open 0"), "open 0");
  ASSERT_EQ(nonblocking.ask("opennb 0"), "open 0");
  deliverCounted(emulator, 2050, 2050);
  EXPECT_EQ(blocking.ask("read 0"), "read 16 values 2048,2049");
  EXPECT_EQ(nonblocking.ask("read 0"), "read 16 values 2048,2049");
  deliverCounted(emulator, 2048, 100, 3000);
  EXPECT_EQ(nonblocking.ask("poll 0 0"), "poll 0");
  EXPECT_EQ(nonblocking.ask("read 0"), "read -1 EAGAIN");
  EXPECT_EQ(blocking.ask("poll 0 0"), "poll 0");
  EXPECT_EQ(emulator.pendingBatches("hiddev0"), 0u);
}

// A child's descriptor gets the UPS's own reports too, and waits for them in poll().
TEST_F(Emulator, ChildDescriptorReceivesTheSpokenReports) {
  emulator.addNode({});
  ChildClient child;
  ASSERT_EQ(child.ask("opennb 0"), "open 0");
  emulator.speakNow("hiddev0", 1, ups::ownReport(77));
  ASSERT_EQ(child.ask("poll 0 5000"), "poll 1");
  EXPECT_EQ(child.ask("read 0"), "read 8 values 77");
  emulator.speakEvery("hiddev0", 5ms, ups::ownReport(78));
  ASSERT_EQ(child.ask("poll 0 5000"), "poll 1");
  const std::string read = child.ask("read 0");
  EXPECT_NE(read.find(" values 78"), std::string::npos) << read;
  emulator.stopSpeaking("hiddev0");
  EXPECT_EQ(emulator.deliveries("hiddev0"), 0u);
}
#endif

// --- Other USB class devices beside the UPS, numbered as the kernel numbers them ---------------------------

#ifdef EMULATE_CLIENT
// What emulate_client asuser sees of each path as user and group nobody (65534): its lines, or why not.
std::string seenAsNobody(UpsEmulator& emulator, const std::vector<std::string>& paths) {
  emulator.admitOtherUsers();
  std::vector<std::string> words{EMULATE_CLIENT, "asuser", "65534"};
  words.insert(words.end(), paths.begin(), paths.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const PipedChild child = spawnPiped(argv.data(), /*withInput=*/false, /*ownGroup=*/false);
  std::string output = child.pid < 0 ? "(cannot run " EMULATE_CLIENT ")" : "";
  if (child.pid > 0) {
    const auto end = std::chrono::steady_clock::now() + 25s;  // the child's own watchdog ends it after 20 s
    for (PipeRead result; (result = readMore(child.output, output, end)) != PipeRead::Ended;)
      if (result == PipeRead::TimedOut) {
        output += "(no end within 25 s)";
        kill(child.pid, SIGKILL);
        break;
      }
    close(child.output);
    int status = 0;
    waitpid(child.pid, &status, 0);
  }
  return output;
}
#endif

// A device of the layout tables: a UPS (its serial is its name), another vendor's HID device, or a printer.
enum class Kind { Ups, Hid, Printer };

NodeConfig configOf(Kind kind, const std::string& name) {
  switch (kind) {
    case Kind::Hid:
      return ups::otherVendorHid();
    case Kind::Printer:
      return ups::usbPrinter();
    case Kind::Ups:
      break;
  }
  return ups::upsWithSerial(name);
}

struct LayoutStep {
  enum Op { Plug, Unplug, Replug } op;
  std::string device;
  Kind kind;             // of a Plug
  std::string gets;      // the node a Plug or Replug gets
};
LayoutStep plugged(const std::string& device, Kind kind, const std::string& gets) {
  return {LayoutStep::Plug, device, kind, gets};
}
LayoutStep unplugged(const std::string& device) { return {LayoutStep::Unplug, device, Kind::Ups, ""}; }
LayoutStep replugged(const std::string& device, const std::string& gets) {
  return {LayoutStep::Replug, device, Kind::Ups, gets};
}

struct LayoutCase {
  const char* what;
  std::vector<LayoutStep> steps;
  std::vector<std::pair<std::string, std::string>> seen;  // at the end: each node of /dev/usb, its device
  friend void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.what; }
};

class DeviceLayout : public Emulator, public ::testing::WithParamInterface<LayoutCase> {};

// Each device as a client sees it at its node: the listing, sysfs (its vendor, and the bus and device
// number, new at each plug-in, that HIDIOCGDEVINFO gives too), HIDIOCGDEVINFO and HIDIOCAPPLICATION,
// a UPS's serial and answer (which names it), and the mode of another vendor's node, which a user other
// than root cannot open.
TEST_P(DeviceLayout, EachDeviceIsAtTheNodeTheKernelWouldGiveIt) {
  const LayoutCase& c = GetParam();
  std::map<std::string, Kind> kinds;
  std::map<std::string, int> devnums;  // each plug-in takes the bus's next device number, from 2
  int nextDevnum = 2;
  for (const LayoutStep& step : c.steps) {
    SCOPED_TRACE("step on " + step.device);
    if (step.op != LayoutStep::Unplug) devnums[step.device] = nextDevnum++;
    switch (step.op) {
      case LayoutStep::Plug:
        kinds[step.device] = step.kind;
        ASSERT_EQ(emulator.plug(step.device, configOf(step.kind, step.device)), step.gets);
        if (step.kind == Kind::Ups)
          emulator.setAutoAnswer(step.device, [serial = step.device](const ups::OutputReport& report) {
            return std::vector<Batch>{ups::namedEchoRow(report, std::vector<uint8_t>(serial.begin(), serial.end()))};
          });
        break;
      case LayoutStep::Unplug:
        emulator.unplugAndRemove(step.device);
        EXPECT_EQ(emulator.nodeOf(step.device), "");
        break;
      case LayoutStep::Replug:
        ASSERT_EQ(emulator.replug(step.device), step.gets);
        break;
    }
  }

  std::vector<std::string> listed, expected;
  Poco::File("/dev/usb/").list(listed);
  for (const auto& [node, device] : c.seen) expected.push_back(node);
  std::sort(listed.begin(), listed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);

  std::vector<std::string> foreignPaths;
  for (const auto& [node, device] : c.seen) {
    SCOPED_TRACE(node + ": " + device);
    const Kind kind = kinds.at(device);
    const std::string path = "/dev/usb/" + node;
    EXPECT_EQ(emulator.nodeOf(device), node);
    const char* vendor = kind == Kind::Ups ? "0b2c\n" : kind == Kind::Hid ? "046d\n" : "04b8\n";
    const std::string sysfs = "/sys/class/usbmisc/" + node + "/device/";
    EXPECT_EQ(sysfsText(sysfs + "../idVendor"), vendor);
    EXPECT_EQ(sysfsText(sysfs + "../busnum"), "1\n");
    EXPECT_EQ(sysfsText(sysfs + "../devnum"), std::to_string(devnums.at(device)) + "\n");
    EXPECT_EQ(sysfsText(sysfs + "bInterfaceNumber"), "00\n");
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0) << strerror(errno);
    if (kind == Kind::Hid) {
      EXPECT_EQ(status.st_mode & 07777, 0600u);
      EXPECT_EQ(status.st_uid, geteuid());
      foreignPaths.push_back(path);
    }
    int node_fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(node_fd, 0) << strerror(errno);
    hiddev_devinfo info{};
    if (kind == Kind::Printer) {
      EXPECT_EQ(ioctl(node_fd, HIDIOCGDEVINFO, &info), -1);
      EXPECT_EQ(errno, ENOTTY);
      close(node_fd);
      continue;
    }
    ASSERT_EQ(ioctl(node_fd, HIDIOCGDEVINFO, &info), 0) << strerror(errno);
    EXPECT_EQ(info.vendor, kind == Kind::Ups ? 0x0B2C : 0x046d);
    EXPECT_EQ(info.busnum, 1u);
    EXPECT_EQ(info.devnum, static_cast<unsigned>(devnums.at(device)));
    EXPECT_EQ(info.ifnum, 0u);
    EXPECT_EQ(static_cast<uint32_t>(ioctl(node_fd, HIDIOCAPPLICATION, 0)), kind == Kind::Ups ? 0x00840004u : 0xFF000001u);
    if (kind == Kind::Ups) {
      hiddev_string_descriptor serial{};
      serial.index = 3;
      ASSERT_EQ(ioctl(node_fd, HIDIOCGSTRING, &serial), static_cast<int>(device.size()));
      EXPECT_EQ(std::string(serial.value), device);
      ASSERT_EQ(sendReport(node_fd, {0x11, 0x22, 0x33}), 0);
      ASSERT_EQ(pollReadable(node_fd, kPatience), 1);
      Batch answer = numbered(63);
      for (size_t i = 0; i < 3; ++i) answer[i].value = 0x11 * static_cast<int>(i + 1);
      for (size_t i = 0; i < device.size(); ++i) answer[3 + i].value = static_cast<uint8_t>(device[i]);
      expectRecords(readRecords(node_fd), answer);
    } else {
      EXPECT_EQ(sendReport(node_fd, {0x11}), 0);
      EXPECT_EQ(pollReadable(node_fd, 100ms), 0) << "another vendor's device answered";
    }
    close(node_fd);
  }

  if (foreignPaths.empty()) return;
#ifdef EMULATE_CLIENT
  if (geteuid() != 0) GTEST_SKIP() << "not root: no other user to become, to see the 0600 node refused";
  std::string want;
  for (const std::string& path : foreignPaths) want += path + " stat mode 600 uid 0 open -1 EACCES\n";
  EXPECT_EQ(seenAsNobody(emulator, foreignPaths), want);
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, DeviceLayout,
    ::testing::Values(
        LayoutCase{"a UPS alone", {plugged("ups-a", Kind::Ups, "hiddev0")}, {{"hiddev0", "ups-a"}}},
        LayoutCase{"another vendor's HID device first",
                   {plugged("other", Kind::Hid, "hiddev0"), plugged("ups-a", Kind::Ups, "hiddev1")},
                   {{"hiddev0", "other"}, {"hiddev1", "ups-a"}}},
        LayoutCase{"a printer first: lp0 takes minor 0",
                   {plugged("printer", Kind::Printer, "lp0"), plugged("ups-a", Kind::Ups, "hiddev1")},
                   {{"lp0", "printer"}, {"hiddev1", "ups-a"}}},
        LayoutCase{"two UPSes, each answer naming its own",
                   {plugged("ups-a", Kind::Ups, "hiddev0"), plugged("ups-b", Kind::Ups, "hiddev1")},
                   {{"hiddev0", "ups-a"}, {"hiddev1", "ups-b"}}},
        LayoutCase{"the first unplugged: a new device takes its number, the first comes back after",
                   {plugged("other", Kind::Hid, "hiddev0"), plugged("ups-a", Kind::Ups, "hiddev1"),
                    unplugged("other"), plugged("ups-b", Kind::Ups, "hiddev0"), replugged("other", "hiddev2")},
                   {{"hiddev0", "ups-b"}, {"hiddev1", "ups-a"}, {"hiddev2", "other"}}},
        LayoutCase{"replugged in the other order: the UPS at hiddev0, the printer at lp1",
                   {plugged("printer", Kind::Printer, "lp0"), plugged("ups-a", Kind::Ups, "hiddev1"),
                    unplugged("ups-a"), unplugged("printer"), replugged("ups-a", "hiddev0"),
                    replugged("printer", "lp1")},
                   {{"hiddev0", "ups-a"}, {"lp1", "printer"}}}));

// A node's mode changes later, as udev changes a new node's: stat() sees it, and so does a watch on /dev/usb.
TEST_F(Emulator, ANodesModeChangesAsUdevChangesItAndAWatchOnDevUsbSeesIt) {
  ASSERT_EQ(emulator.plug("other", ups::otherVendorHid()), "hiddev0");
  struct stat node {};
  ASSERT_EQ(stat("/dev/usb/hiddev0", &node), 0) << strerror(errno);
  EXPECT_EQ(node.st_mode & 07777, 0600u);
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0) << strerror(errno);
  ASSERT_GE(inotify_add_watch(watch, "/dev/usb", IN_ATTRIB), 0) << strerror(errno);

  emulator.setMode("other", 0660);
  ASSERT_EQ(stat("/dev/usb/hiddev0", &node), 0) << strerror(errno);
  EXPECT_EQ(node.st_mode & 07777, 0660u);
  pollfd ready{watch, POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())), 1) << "no IN_ATTRIB";
  alignas(inotify_event) char events[4096];
  const ssize_t got = read(watch, events, sizeof events);
  ASSERT_GT(got, 0) << strerror(errno);
  const auto* event = reinterpret_cast<const inotify_event*>(events);
  EXPECT_TRUE(event->mask & IN_ATTRIB);
  EXPECT_STREQ(event->len > 0 ? event->name : "", "hiddev0");
  close(watch);

  emulator.unplugAndRemove("other");
  EXPECT_THROW(emulator.setMode("other", 0600), std::logic_error);
  EXPECT_EQ(emulator.replug("other"), "hiddev0");
  ASSERT_EQ(stat("/dev/usb/hiddev0", &node), 0) << strerror(errno);
  EXPECT_EQ(node.st_mode & 07777, 0660u) << "a replug keeps the mode";
}

// Nodes that a test lays out by name take their minors too; a member takes a device's name, or the name
// of the node a device is at now.
TEST_F(Emulator, NodesAddedByNameTakeTheirMinorsFromTheSameRange) {
  NodeConfig second;
  second.name = "hiddev1";
  emulator.addNode(second);
  EXPECT_EQ(emulator.plug("ups-a", ups::upsWithSerial("A")), "hiddev0");
  EXPECT_EQ(emulator.plug("printer", ups::usbPrinter()), "lp2");
  NodeConfig clash;
  clash.name = "hiddev2";
  EXPECT_THROW(emulator.addNode(clash), std::logic_error) << "hiddev2 beside lp2";
  NodeConfig old;
  old.name = "hiddev0.old";  // no minor of its own
  emulator.addNode(old);
  EXPECT_EQ(emulator.plug("ups-b"), "hiddev3");
  EXPECT_THROW(emulator.plug("ups-b"), std::runtime_error) << "a name plugged before";

  int fd = openNode("hiddev0");
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_EQ(emulator.openCount("hiddev0"), 1);
  EXPECT_EQ(emulator.openCount("ups-a"), 1);
  close(fd);
  emulator.unplugAndRemove("ups-a");
  emulator.unplugAndRemove("hiddev1");
  EXPECT_EQ(emulator.plug("other", ups::otherVendorHid()), "hiddev0");
  EXPECT_EQ(emulator.replug("ups-a"), "hiddev1");
  EXPECT_THROW(emulator.replug("hiddev1"), std::logic_error) << "hiddev1's minor is ups-a's now";
}

#ifdef NORVIA_EMULATE
// --- A child under norvia-emulate, whose descriptors read through umockdev ---------------------------------

// The processes of process group `group` as "pid N (name) state S, threads at: wchan ...", each thread at
// the kernel function it waits in, to say what hung.
std::string describeGroup(pid_t group) {
  std::string text;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return "(cannot list /proc)";
  while (dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream statFile("/proc/" + pid + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid pgrp ...: comm may hold spaces, so fields are counted from its closing ')'
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = '?';
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3 || pgrp != group) continue;
    text += "\n  pid " + pid + " " + stat.substr(open, close + 1 - open) + " state " + state +
            ", threads at:";
    if (DIR* tasks = opendir(("/proc/" + pid + "/task").c_str())) {
      while (dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        std::ifstream wchan("/proc/" + pid + "/task/" + task->d_name + "/wchan");
        std::string at;
        std::getline(wchan, at);
        text += " " + (at.empty() ? std::string("-") : at);
      }
      closedir(tasks);
    }
  }
  closedir(proc);
  return text.empty() ? "\n  (none left)" : text;
}

// Runs emulate_client MODE under norvia-emulate with OPTIONS, outside this process's testbed; its output.
// The whole run has 30 s (the client's own watchdog ends it after 20 s): one that does not end by then is
// named with the processes still there, and killed.
std::string runUnderNorviaEmulate(const std::string& options, const std::string& mode,
                                  const std::string& emulatorPreload = "") {
  const std::string preload = emulatorPreload.empty() ? "" : "LD_PRELOAD=" + emulatorPreload + " ";
  const std::string command = "env -u LD_PRELOAD -u UMOCKDEV_DIR " + preload + NORVIA_EMULATE " --quiet " +
                              options + " -- " EMULATE_CLIENT " " + mode + " 2>&1";
  char shell[] = "/bin/sh", dashC[] = "-c";
  std::string commandText = command;
  char* argv[] = {shell, dashC, commandText.data(), nullptr};
  const PipedChild child = spawnPiped(argv, /*withInput=*/false, /*ownGroup=*/true);
  if (child.pid < 0) return "(cannot run " + command + ")";

  constexpr auto kLimit = 30s;
  const auto end = std::chrono::steady_clock::now() + kLimit;
  std::string output;
  for (PipeRead result; (result = readMore(child.output, output, end)) != PipeRead::Ended;) {
    if (result == PipeRead::TimedOut) {
      output += "(norvia-emulate and its command did not end within " + std::to_string(kLimit.count()) +
                " s; still running, killed:" + describeGroup(child.pid) + ")";
      killpg(child.pid, SIGKILL);
      break;
    }
  }
  close(child.output);
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (status != 0) output += "(exit status " + std::to_string(status) + ")";
  return output;
}

TEST(NorviaEmulate, ChildsNonBlockingReadsFailWithEagainInsteadOfWaiting) {
  std::string output = runUnderNorviaEmulate("", "nonblocking");
  EXPECT_EQ(output,
            "O_NONBLOCK read, nothing there: -1 EAGAIN\n"
            "poll: 1\n"
            "O_NONBLOCK read, answer there: 504 first 5\n"
            "O_NONBLOCK read, answer taken: -1 EAGAIN\n"
            "F_SETFL O_NONBLOCK read, nothing there: -1 EAGAIN\n"
            "done\n");
}

// --delay times each answer from its own message (see AnswerTiming), here through a child's blocking reads.
TEST(NorviaEmulate, DelayIsCountedFromEachMessage) {
  constexpr long kDelay = 300;
  std::string output = runUnderNorviaEmulate("--delay " + std::to_string(kDelay), "delays");
  long sentA = -1, sentB = -1, sentC = -1, arrivedA = -1, arrivedB = -1, arrivedC = -1;
  int firstA = 0, firstB = 0, firstC = 0;
  int fields = std::sscanf(output.c_str(),
                           "sent 161 at %ld\nsent 178 at %ld\nanswer 504 first %d at %ld\nsent 195 at %ld\n"
                           "answer 504 first %d at %ld\nanswer 504 first %d at %ld\ndone\n",
                           &sentA, &sentB, &firstA, &arrivedA, &sentC, &firstB, &arrivedB, &firstC, &arrivedC);
  ASSERT_EQ(fields, 9) << output;
  EXPECT_EQ(firstA, 0xA1) << output;
  EXPECT_EQ(firstB, 0xB2) << output;
  EXPECT_EQ(firstC, 0xC3) << output;
  EXPECT_GE(arrivedA - sentA, kDelay) << output;
  EXPECT_GE(arrivedB - sentB, kDelay) << output;
  EXPECT_GE(arrivedC - sentC, kDelay) << output;
  EXPECT_LT(arrivedB - arrivedA, kDelay) << "the second answer was timed from the first answer\n" << output;
}

// The timer of --delay answers a waiting read under the emulator's lock, and holds a reference to the
// client. Once the answer is out, the client's process may read it, close and end, and umockdev let go of
// the client, all before the timer thread goes on: its reference is then the last one, and dropping it
// there ended the client under that lock, whose end takes the lock again. That thread hung, and
// norvia-emulate with it at its end. The preload holds the timer thread after its answer until that is so.
TEST(NorviaEmulate, AnAnswerThatOutlivesItsClientDoesNotHangTheEmulator) {
  std::string output = runUnderNorviaEmulate("--delay 300", "waitandgo", HOLD_AFTER_ANSWER);
  EXPECT_EQ(output,
            "answer 504 first 161\n"
            "hold_after_answer: the answering thread held on until only the emulator kept the client\n");
}
#endif

}  // namespace
