// Emulated Norvia UPS behind /dev/usb/hiddevN, for tests that run the client in the same process.
//
// The emulator builds a umockdev testbed. Code of the same process that runs under umockdev's preload
// (and the fault preload libups_faults.so, see ups_emulated_test() in CMakeLists.txt) sees the emulated
// nodes in /dev/usb/ and talks to them with the ordinary kernel calls: open, ioctl (the HIDIOC* requests
// of linux/hiddev.h), select, read, close.
//
// How a node works: the client's descriptor is the slave side of a pseudo-terminal. The emulator keeps it
// readable (one byte pending on the terminal) exactly while there is something to read: a pending batch,
// a scripted read failure, or an unplugged device. Every read() is answered by the emulator itself, one
// batch per read, so batches never merge or split however slow the client is.
//
// Caveats:
// - A path that the testbed does not define falls through to the real /dev. This machine has no
//   /dev/usb; on one that has, the "no /dev/usb" case (a new emulator without nodes) sees the real one,
//   and a test that opens a node it did not add may reach real hardware. Always add the nodes you use.
// - Never open() the directory /dev/usb itself in the preloaded process (umockdev 0.17.16 then exits the
//   process); opendir(), Poco::File::list() and java.io.File.list() are fine.
// - At most about 50 emulated descriptors can be open at once in one process (a umockdev limit).
// - One emulator at a time per process (a second one throws std::logic_error). All emulators of a
//   process share one umockdev testbed, made by the first and kept to the end of the process (umockdev
//   leaks descriptors with every testbed): so UMOCKDEV_DIR stays set after the first emulator is gone.
// - Every node has a pseudo-terminal of its own. A descriptor that outlives its emulator answers as an
//   unplugged device but is never made readable again, so a select() left blocked on it (also on a
//   descriptor closed under it) sleeps on and never steals from a later test. Such a terminal, still
//   held, stays open for good: one descriptor of the process each.
// - Output reports are kept until the emulator goes (about 100 bytes each, for outputReports()).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ups {

// One hiddev_event record: usage (page in the upper 16 bits, ID in the lower 16) and value.
struct Record {
  uint32_t usage = 0xFF8600FD;
  int32_t value = 0;
};

// The records that ONE read() delivers.
using Batch = std::vector<Record>;

// One record per byte, each byte as the value (0..255), all with the same usage.
Batch rowBatch(const std::vector<uint8_t>& bytes, uint32_t usage = 0xFF8600FD);

// An output report as the device received it: the report type and ID of HIDIOCSREPORT, and the values
// that the same descriptor last staged with HIDIOCSUSAGES (num_values of them).
struct OutputReport {
  uint32_t reportType = 0;
  uint32_t reportId = 0;
  std::vector<int32_t> values;
};

// What one emulated node answers.
struct NodeConfig {
  std::string name = "hiddev0";  // the node is /dev/usb/<name>
  int openErrno = 0;             // open() of the node fails with this errno; the node is still listed
  int devinfoErrno = 0;          // HIDIOCGDEVINFO fails with this errno
  int16_t vendor = 0x0B2C, product = 0x0001, version = 0x0100;  // hiddev_devinfo; bustype 3 (USB),
                                                                  // busnum 1, devnum 2, ifnum 0,
                                                                  // num_applications 1
  // HIDIOCGUSAGE(report_type 3, report_id HID_REPORT_ID_UNKNOWN, usage_code 0x008400FF) answers 0 with
  // value serialIndex; with serialUsage false it fails with EINVAL. Other usages always fail (EINVAL).
  bool serialUsage = true;
  int serialIndex = 3;
  // HIDIOCGSTRING with index serialIndex copies exactly these bytes (at most 256) into value[256],
  // a zero after them when shorter than 256 (256 bytes stay unterminated), and answers their count.
  // nullopt, or another index, fails with EINVAL.
  std::optional<std::vector<uint8_t>> serialString = std::vector<uint8_t>{'S', 'N', '0', '0', '0', '1'};
  int setUsagesErrno = 0;  // HIDIOCSUSAGES fails with this errno (nothing staged)
  int setReportErrno = 0;  // HIDIOCSREPORT fails with this errno (nothing recorded, nothing answered)
};

class UpsEmulator {
 public:
  // No node yet: /dev/usb does not exist until addNode(), and goes again when no node is shown (see the
  // caveat above: on a machine with a real /dev/usb that one shows through).
  UpsEmulator();
  // Takes every node out of /dev/usb; reads still waiting fail with EIO, and descriptors still open
  // answer as unplugged. Emulators can be made and destroyed any number of times in one process, one at
  // a time, without growth.
  ~UpsEmulator();
  UpsEmulator(const UpsEmulator&) = delete;
  UpsEmulator& operator=(const UpsEmulator&) = delete;

  // Adds /dev/usb/<config.name>, and its device to the testbed's sysfs as the kernel shows a hiddev node:
  // /sys/class/usbmisc/<name>/device/../idVendor and .../idProduct hold the configured IDs ("0b2c\n").
  // Removing the node, or the emulator's end, takes them out again.
  // Throws std::runtime_error when this emulator had a node of that name
  // before (also a removed one: umockdev keeps its terminal), or when config.openErrno is set but
  // libups_faults.so is not preloaded.
  void addNode(const NodeConfig& config);
  // Takes the node out of /dev/usb (open() then fails with ENOENT). Descriptors still open behave as
  // after unplug(). The name cannot be added again to this emulator; its counters stay readable.
  // All members below throw std::invalid_argument for a name that was never added.
  void removeNode(const std::string& name);

  // Queues the answer to the next output report (HIDIOCSREPORT) of that node; answers queue up in order.
  // Its batches become readable `delay` after the report, then are read one batch per read(): the node
  // stays readable until the last batch has been read.
  void scriptAnswer(const std::string& node, std::vector<Batch> batches,
                    std::chrono::milliseconds delay = {});
  // Answers every output report for which no scripted answer is queued with what `answer` returns (no
  // delay). It runs on umockdev's worker thread, outside the emulator's lock: keep it quick, never block.
  void setAutoAnswer(const std::string& node,
                     std::function<std::vector<Batch>(const OutputReport&)> answer);
  // Makes one batch readable now, unasked, behind any batches still pending.
  void deliver(const std::string& node, Batch batch);
  // The next `count` read()s of the node fail with `err`. The node is readable while failures remain, so
  // a client blocked in select() wakes up for them; pending batches stay pending.
  void failReads(const std::string& node, int err, int count);
  // The next `count` select() or poll() calls (in any thread) whose read set holds a descriptor of this node fail
  // with `err`, without waiting (needs libups_faults.so preloaded; throws std::runtime_error otherwise).
  void failSelect(const std::string& node, int err, int count);
  // The device is gone: descriptors become readable for good (a blocked select() wakes), reads fail with
  // EIO, ioctls with ENODEV, and new open()s with ENOENT (the last needs libups_faults.so). The node
  // stays listed; removeNode() takes it out.
  void unplug(const std::string& node);

  // Output reports the node received, oldest first.
  std::vector<OutputReport> outputReports(const std::string& node) const;
  // True once the node has received at least `count` output reports; false on timeout.
  bool waitForOutputReports(const std::string& node, size_t count, std::chrono::milliseconds timeout) const;

  // Descriptors of the node that the client has open now. umockdev learns of opens and closes a moment
  // after the client's call returns (at once for a descriptor that has made an ioctl or read): to test a
  // close, use waitForOpenCount().
  int openCount(const std::string& node) const;
  bool waitForOpenCount(const std::string& node, int count, std::chrono::milliseconds timeout) const;
  // Successful opens of the node since it was added.
  int totalOpens(const std::string& node) const;
  // How many ioctls with this request code the node received (failed ones included).
  int ioctlCount(const std::string& node, unsigned long request) const;
  // How many read()s reached the node (failed ones and ones still waiting for data included). A client
  // that has read k batches and waits in select() for more shows readCount() == k.
  int readCount(const std::string& node) const;
  bool waitForReads(const std::string& node, int count, std::chrono::milliseconds timeout) const;
  // Batches made readable but not read yet (delayed answers not counted until their delay is over).
  size_t pendingBatches(const std::string& node) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ups
