// Emulated Norvia UPS behind /dev/usb/hiddevN, for tests that run the client in the same process (and
// for norvia-emulate, whose command is its child).
//
// The emulator builds a umockdev testbed. Code of the same process that runs under umockdev's preload
// (and the fault preload libups_faults.so: UPS_EMULATOR_PRELOAD in CMakeLists.txt, ups_emulated_test()
// in tests/emulator/CMakeLists.txt) sees the emulated nodes in /dev/usb/ and talks to them with the
// ordinary kernel calls: open, ioctl (the HIDIOC* requests of linux/hiddev.h), select, read, close.
//
// Nodes, as the kernel numbers them: addNode() shows a node at the name a test gives it; plug() shows a USB
// device at the node the kernel would give it, hiddevN or lpN with the lowest N that no node shown has (the
// two share one range of minors, as every USB class driver's do on Debian's kernels), and replug() numbers
// it anew. Beside the UPS, otherVendorHid() and usbPrinter() are devices that take numbers too.
//
// How a node works, as the kernel's hiddev does: every descriptor open on a node receives every input
// record delivered while it is open, in a ring of records of its own that holds the records of every
// delivery in arrival order (a descriptor opened later sees none of the earlier ones), and is readable
// (poll, select) exactly while a read of it would not wait: records in its ring, a scripted read failure
// or empty read (emptyReads()), or a device that is gone. poll() reports what the kernel's hiddev_poll
// does: POLLIN | POLLRDNORM | POLLOUT while records wait, POLLERR | POLLHUP (asked for or not) once the
// device is gone and its ring is empty, nothing else; select() calls the descriptor readable and writable
// in both cases. Every read() is answered by the emulator as the
// kernel answers it: it takes every whole 8-byte record waiting, up to the buffer's room, however the
// records were batched (so the batches of two deliveries merge in one read when the client comes late,
// and an empty batch is nothing to read); a buffer under 8 bytes reads 0. NodeConfig::batchReads asks for
// the simpler behaviour of one batch per read instead. The ring is the kernel's, of 2048 records
// (HIDDEV_BUFFER_SIZE) with no check for a full one: when the 2048th unread record arrives, the ring reads
// as empty, all of them lost at once, and later records queue anew; a reader that does not keep up sees
// only the last n mod 2048 of n records (in both read modes). A read with nothing to take waits on a
// blocking descriptor and fails with EAGAIN at once on a non-blocking one (O_NONBLOCK from open() or set
// later with fcntl F_SETFL), as the kernel's does.
// This needs libups_faults.so preloaded, which tracks the descriptors of this process (open, read, close,
// poll, select, ioctl, fcntl): opens and closes are counted the moment they happen.
// Descriptors of other processes (a child started under the same preloads, or under norvia-emulate, both
// of which put libups_faults.so in the child) work the same way: each gets every record delivered while
// it is open in a ring of its own, and poll()/select() in the child call it readable exactly while a read
// of it would not wait (not while another descriptor has something), so two programs under one emulator
// never take each other's records. Their reads go through umockdev: non-blocking ones fail with EAGAIN at
// once, blocking ones wait. (How: the child's preload binds each new descriptor at its open() to a ring of
// its own, over the socket UPS_DESCRIPTOR_SOCKET in the testbed folder UMOCKDEV_DIR, and waits on the
// eventfd the emulator sends back; see UpsPreload.h.) They are not counted by openCount() or totalOpens(),
// and the emulator learns of their close() a moment late, from umockdev. holdReports() and
// callsOnClosedDescriptors() see only this process's descriptors. A process without libups_faults.so (or
// whose binding fails) reads through umockdev from one ring per node that all such descriptors share
// (read the same way, and of the same 2048 records), and waits on the node's terminal, which is readable
// while that ring has something.
//
// Writes, as the kernel's hiddev does them: HIDIOCSUSAGES stages values into the node's one copy of the
// report (per report type and ID, shared by every descriptor of the process), HIDIOCSREPORT sends what
// is staged then (see OutputReport). With holdReports() a HIDIOCSREPORT waits inside the call, and a
// close() of any descriptor of the node, any other ioctl of one (HIDIOCGDEVINFO, a second write's
// HIDIOCSUSAGES) and every open() of the node in this process wait for it to return, as the kernel's
// open, ioctls and close wait for the node's lock (a child's open and ioctls do not wait). callsOnClosedDescriptors() counts calls on descriptors after their close(), for tests to assert 0.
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
// - Every node (and every device that replug() makes of it) has a pseudo-terminal of its own, which a
//   removed device gives back once no descriptor of any process holds it (so that replugs do not add
//   up, but for about 100 bytes each, which umockdev's table of the terminals it made keeps). A
//   descriptor that outlives its emulator answers as an unplugged device but is never made readable
//   again, so a select() left blocked on it (also on a descriptor closed under it) sleeps on and never
//   steals from a later test. Such a terminal, still held, stays open for good: one descriptor of the
//   process each.
// - The last kKeptOutputReports output reports of each node are kept (for outputReports()), and a count
//   of all of them.
// - umockdev's worker thread makes and drops sockets of this process as descriptors open and close; one
//   may take the number of a closed descriptor at any moment, and calls on it are then that socket's own
//   (not counted by callsOnClosedDescriptors()).
// - A tracked descriptor, and a child's bound one, has an eventfd beside it (one more entry in
//   /proc/self/fd, closed with it; the emulator holds the child's until umockdev reports the close).
//   Only poll() and select() wait on it: ppoll(), pselect() and epoll see the bare terminal, which
//   never becomes readable. A poll() entry that asks for none of POLLIN, POLLRDNORM and POLLOUT is not
//   watched (the kernel's would still report a gone device's POLLERR | POLLHUP). A process without
//   libups_faults.so sees a node's terminal only readable, never hung up. A descriptor numbered 65536 or more is not tracked (the preload says so).
// - A child's descriptor is bound to a ring of its own by the open() of that process: one that came
//   across exec() is not (the new program's preload does not know it), nor a copy made with dup(),
//   dup2() or fcntl(F_DUPFD): such a descriptor reads from the node's one shared ring.
// - A non-blocking read of a child's descriptor takes at most 256 records (UPS_READ_RECORDS), however
//   large its buffer; the kernel's would take up to the buffer's room.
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

// The records that one delivery makes readable. A read takes the records of as many batches as wait and
// fit, as the kernel's does; with NodeConfig::batchReads ONE read() gets exactly one batch.
using Batch = std::vector<Record>;

// A batch that becomes readable `after` the output report it answers.
struct TimedBatch {
  std::chrono::milliseconds after{0};
  Batch batch;
};

// One record per byte, each byte as the value (0..255), all with the same usage.
Batch rowBatch(const std::vector<uint8_t>& bytes, uint32_t usage = 0xFF8600FD);

// A report of the UPS's own, of another usage than the answers': one record, Battery System
// RemainingCapacity (usage 0x00850066), value `percent`.
Batch ownReport(int32_t percent = 100);

// An output report as the device received it: the report type and ID of HIDIOCSREPORT and what was staged
// for that report (type and ID) on the node then, by whichever descriptor of the process staged last (the
// kernel keeps one copy of each report per device, so two threads' HIDIOCSUSAGES/HIDIOCSREPORT pairs that
// interleave send torn reports, as they would to the device).
struct OutputReport {
  uint32_t reportType = 0;
  uint32_t reportId = 0;
  // The copy up to the end of the latest staging (usage_index + num_values of the last HIDIOCSUSAGES).
  std::vector<int32_t> values;
  // The whole copy as the device got it: also what earlier, longer stagings left beyond `values` (a later
  // HIDIOCSUSAGES overwrites only its own values, as the kernel's does).
  std::vector<int32_t> allValues;
};

// The USB class driver behind a node: the kernel's hiddev (hiddevN) or its USB printer driver (lpN). Both
// take their number from one range of minors (see UpsEmulator::plug()).
enum class NodeKind {
  Hiddev,   // the HIDIOC* requests below
  Printer,  // a non-HID device: every ioctl fails with ENOTTY (usblp takes no HIDIOC* request), nothing to read
};

// What one emulated node answers.
struct NodeConfig {
  std::string name = "hiddev0";  // the node is /dev/usb/<name> (UpsEmulator::plug() numbers it instead)
  NodeKind kind = NodeKind::Hiddev;
  // The node's mode bits, as stat() and open() see them (the pseudo-terminal behind the node takes them; it
  // belongs to this process's user, so root when the test runs as root: mode 0600 then shuts every other
  // user out, as a node the kernel made before udev gave it a group). nullopt: the terminal's own mode.
  std::optional<unsigned> mode;
  int openErrno = 0;             // open() of the node fails with this errno; the node is still listed
  int devinfoErrno = 0;          // HIDIOCGDEVINFO fails with this errno
  // hiddev_devinfo; bustype 3 (USB), busnum 1, ifnum 0, num_applications 1, and a new devnum (2 to 127,
  // in turn) at each plug-in, a replug included, starting at 2 with each emulator; sysfs shows the same
  // busnum, devnum and bInterfaceNumber.
  int16_t vendor = 0x0B2C, product = 0x0001, version = 0x0100;
  // HIDIOCGUSAGE(report_type 3, report_id HID_REPORT_ID_UNKNOWN, usage_code 0x008400FF) answers 0 with
  // value serialIndex; with serialUsage false it fails with EINVAL. Other usages always fail (EINVAL).
  bool serialUsage = true;
  int serialIndex = 3;
  // HIDIOCAPPLICATION with index 0 answers this (usage page in the upper 16 bits); other indexes EINVAL.
  uint32_t application = 0x00840004;  // Power Device page, UPS
  // HIDIOCGSTRING with index serialIndex copies exactly these bytes (at most 256) into value[256],
  // a zero after them when shorter than 256 (256 bytes stay unterminated), and answers their count.
  // nullopt, or another index, fails with EINVAL.
  std::optional<std::vector<uint8_t>> serialString = std::vector<uint8_t>{'S', 'N', '0', '0', '0', '1'};
  int setUsagesErrno = 0;  // HIDIOCSUSAGES fails with this errno (nothing staged)
  int setReportErrno = 0;  // HIDIOCSREPORT fails with this errno (nothing recorded, nothing answered)
  // One batch per read, for a test about exact batch boundaries: a read takes the oldest batch waiting (as
  // much of it as fits; the rest is the next read's), and an empty batch reads as 0 bytes. Off (the
  // default), reads are the kernel's: every whole record waiting, up to the buffer's room.
  bool batchReads = false;
};

// A UPS with this serial number (the bytes of its serial string).
NodeConfig upsWithSerial(const std::string& serial);
// Another vendor's HID device that the kernel gives a hiddev node: a wireless receiver (vendor 0x046d,
// product 0xc52b) whose one application collection is vendor-defined (page 0xFF00), with no serial-number
// usage, answering no output report; mode 0600, so only root opens it, as before udev gave it a group.
NodeConfig otherVendorHid();
// A USB printer (vendor 0x04b8, product 0x0202): a non-HID node, lpN.
NodeConfig usbPrinter();

// The default answer of norvia-emulate's UPS to an output report: one batch of 63 row records whose value
// i is the report's value i while the report lasts, then i itself.
Batch echoRow(const OutputReport& report);
// The same answer naming its UPS: after the report's values come the bytes of `name` (as many as fit in
// the 63), then i itself. With a report of n values, records n to n + name.size() - 1 carry the name.
Batch namedEchoRow(const OutputReport& report, const std::vector<uint8_t>& name);

class UpsEmulator {
 public:
  // No node yet: /dev/usb does not exist until addNode(), and goes again when no node is shown (see the
  // caveat above: on a machine with a real /dev/usb that one shows through).
  UpsEmulator();
  // Takes every node out of /dev/usb; reads still waiting fail with EIO, and descriptors still open
  // answer as unplugged (but see the caveat on readiness below). Emulators can be made and destroyed any number of times in one process, one at
  // a time, without growth.
  ~UpsEmulator();
  UpsEmulator(const UpsEmulator&) = delete;
  UpsEmulator& operator=(const UpsEmulator&) = delete;

  // Adds /dev/usb/<config.name> at that very name (for a test that lays nodes out by hand), and its device to the testbed's sysfs as the kernel shows a hiddev node:
  // /sys/class/usbmisc/<name>/device/../idVendor and .../idProduct hold the configured IDs ("0b2c\n").
  // Removing the node, or the emulator's end, takes them out again.
  // Throws std::runtime_error when this emulator had a node of that name
  // before (also a removed one: replug() shows that one again), or when config.openErrno is set but
  // libups_faults.so is not preloaded, and std::logic_error when a node shown has its minor (lp0 beside
  // hiddev0).
  void addNode(const NodeConfig& config);
  // Takes the node out of /dev/usb (open() then fails with ENOENT). Descriptors still open behave as
  // after unplug(). Its counters stay readable. A real device's unplug is unplug() then removeNode().
  // All members below throw std::invalid_argument for a name that was never added.
  void removeNode(const std::string& name);
  // A USB device plugged in as the kernel numbers its node: NodeConfig::name is set to "hiddev" (or "lp"
  // for a printer) followed by the lowest minor that no node of this emulator shown now has (hiddevN and
  // lpN share the one range 0..255, as every USB class driver's minors do under CONFIG_USB_DYNAMIC_MINORS),
  // and that name is returned. `device` names it for every member below in place of a node name, over its
  // replugs (which may number it anew). A member's name is looked up as a plug()ged device's name first,
  // then as the node a device is shown at now, then as an addNode() node's name (removed).
  // Throws std::runtime_error when `device` names a device or node added before, or no minor is free.
  std::string plug(const std::string& device, NodeConfig config = {});
  // The node a device (or node name) is shown at now, such as "hiddev1"; empty while it is removed.
  std::string nodeOf(const std::string& device) const;
  // The device goes as at a real USB unplug: unplug(), then removeNode() (its minor is free again).
  void unplugAndRemove(const std::string& device);

  // Changes the mode bits of a node shown now (NodeConfig::mode), as udev does some time after the kernel
  // made a node root's 0600: stat() and new open()s see the new mode at once, open descriptors stay, and a
  // watch on /dev/usb sees the node's attributes change (inotify IN_ATTRIB). A replug keeps it. Throws
  // std::logic_error for a removed node.
  void setMode(const std::string& node, unsigned mode);
  // Lets processes of other users (a child that dropped root's privileges) reach the emulated nodes, as
  // far as the nodes' modes let them: the testbed's folder becomes passable and its sockets (umockdev's
  // and the descriptors') every user's to connect to, for the rest of the process. Without this such a
  // process cannot reach a node at all: umockdev ends it ("Failed to connect to ioctl socket") at its
  // first open() of one, refused or not.
  void admitOtherUsers();

  // The UPS is plugged in again after removeNode(): /dev/usb/<node> and its sysfs entry are shown again,
  // with the same NodeConfig and answer set-up (setAutoAnswer() and its delay carry over; answers
  // scripted and not used, failReads(), emptyReads(), holdReports() and failSelect() do not), as a new
  // device, as the kernel shows the same node name again after a USB replug: new open()s reach it.
  // Descriptors opened before stay gone for good (as after unplug(): what they had queued, then EIO;
  // ioctls ENODEV; hung up for good) and never receive the new device's records. The counters go on counting for the name, over every device shown
  // under it (openCount() counts the descriptors still open on earlier ones too). Any number of times.
  // A device that plug() made takes the lowest free minor again at each replug (the kernel's rule), so it
  // may come back at another node; one that addNode() made comes back at its own name. Returns the node's
  // name. Throws std::logic_error while the node is shown (not removed), or when another node shown has
  // the minor of an addNode() name.
  std::string replug(const std::string& node);

  // Queues the answer to the next output report (HIDIOCSREPORT) of that node; answers queue up in order,
  // the first for the next report, the second for the one after. Its batches reach every descriptor open
  // on the node `delay` after the report it answers (after the moment the report reached the device,
  // that is after a hold of holdReports()), each answer on its own time however late earlier answers
  // are: reports at 0, 50 and 400 ms with 300 ms each are answered at 300, 350 and 700 ms, and an answer
  // with a shorter delay may come before an earlier report's. A descriptor stays readable until it has
  // read them all.
  void scriptAnswer(const std::string& node, std::vector<Batch> batches,
                    std::chrono::milliseconds delay = {});
  // The same for an answer in parts, each batch arriving at its own time after the report, e.g.
  // scriptTimedAnswer(node, {{0ms, first}, {5ms, rest}}). Parts due at the same time keep their order.
  void scriptTimedAnswer(const std::string& node, std::vector<TimedBatch> parts);
  // Answers every output report for which no scripted answer is queued with what `answer` returns, due
  // `delay` after that report (each report's answer on its own time, as scriptAnswer's). It runs on
  // umockdev's worker thread, outside the emulator's lock: keep it quick, never block.
  void setAutoAnswer(const std::string& node,
                     std::function<std::vector<Batch>(const OutputReport&)> answer,
                     std::chrono::milliseconds delay = {});
  // Makes one batch readable now, unasked, on every descriptor open on the node, behind what they hold.
  // With no descriptor open it is lost, as the kernel loses it; while the node is unplugged or removed
  // it is lost too, not counted (a device that is gone sends nothing).
  void deliver(const std::string& node, Batch batch);

  // The UPS speaks by itself, as a real one sends input reports of its own (Power Device page 0x84, Battery
  // System page 0x85) on every status change and on a timer, on the same endpoint as its answers. Spoken
  // reports reach every descriptor open on the node (this process's and other processes', as deliver()),
  // behind what they hold, and are lost with no descriptor open. They are NOT counted by deliveries() or
  // waitForDeliveries(), which count answers. They go on across replug() (the UPS itself speaks), stop
  // while the node is unplugged or removed (a report due then is neither sent nor counted) and at the
  // emulator's end.
  // `count` reports back to back, now (a burst). Throws std::invalid_argument for a count under 1.
  void speakNow(const std::string& node, int count = 1, Batch report = ownReport());
  // One report every `period` from now on (the first one `period` from now), independent of the answers;
  // a new call replaces the old; period 0 stops. A timer thread of the emulator sends them: it sleeps
  // without the emulator's lock until the next one is due, and keeps the rate of `period` on average
  // (a report that a stalled machine made late is not made up for). Throws std::invalid_argument for a
  // negative period.
  void speakEvery(const std::string& node, std::chrono::milliseconds period, Batch report = ownReport());
  void stopSpeaking(const std::string& node);
  // Reports the UPS sent by itself so far, over every device of the name (also those that no descriptor got).
  size_t reportsSpoken(const std::string& node) const;
  // True once at least `count` reports have been spoken; false on timeout.
  bool waitForReportsSpoken(const std::string& node, size_t count, std::chrono::milliseconds timeout) const;
  // The next `count` read()s of the node (on any of its descriptors) fail with `err`. Every descriptor is
  // readable while failures remain, so a client blocked in select() wakes up for them; pending batches
  // stay pending. Neither these nor emptyReads() apply once the device is gone (see unplug()).
  void failReads(const std::string& node, int err, int count);
  // The next `count` read()s of the node (on any of its descriptors) find nothing although poll() and
  // select() call every descriptor of the node readable while they remain, as when another reader took
  // the records first: on a non-blocking descriptor such a read fails with EAGAIN; a blocking one waits
  // for a batch delivered after it, then reads as usual (from the oldest record waiting). Pending batches stay
  // pending for the reads after. Failures of failReads() come first.
  void emptyReads(const std::string& node, int count);
  // The next `count` HIDIOCSREPORT calls of this process on the node wait `hold` inside the call, on the
  // calling thread, before they reach the device (and are recorded and answered). While such a call is
  // inside (from its hold to its return), close() of any descriptor of this process on the node, every
  // other ioctl of one and every open() of the node in this process wait for it to return, as the
  // kernel's close, ioctls and open wait for the node's lock. Needs libups_faults.so (throws
  // std::runtime_error otherwise); descriptors of other processes are never held, nor do their opens,
  // ioctls or closes wait for a held one.
  void holdReports(const std::string& node, std::chrono::milliseconds hold, int count = 1);
  // True once a held HIDIOCSREPORT of the node is inside the call (it stays so until the call returns);
  // false on timeout. A test closes a descriptor after this to close while the write is inside.
  bool waitForHeldReport(const std::string& node, std::chrono::milliseconds timeout) const;
  // True once at least `count` open()s of the node or ioctls of its descriptors (this process's) wait
  // for a held HIDIOCSREPORT to return; false on timeout.
  bool waitForHeldBack(const std::string& node, int count, std::chrono::milliseconds timeout) const;
  // close() calls of the node's descriptors that had to wait for a held HIDIOCSREPORT to return.
  int closesThatWaitedForAReport(const std::string& node) const;
  // Calls (read, poll, select, ioctl, fcntl, close) that this process made on the number of an emulated
  // descriptor after its close() and before an open() returned the number again, since this emulator was
  // made; each also got from the kernel what a closed number gets (EBADF; POLLNVAL from poll). A call in
  // progress when the close came is not one of them. Once something else holds the number (an eventfd, a
  // socket, anything not made by open()), calls on it are that descriptor's own and no longer counted.
  // Needs libups_faults.so (throws std::runtime_error otherwise).
  int callsOnClosedDescriptors() const;
  // The next `count` select() or poll() calls (in any thread) whose read set holds a descriptor of this node fail
  // with `err`, without waiting (needs libups_faults.so preloaded; throws std::runtime_error otherwise).
  void failSelect(const std::string& node, int err, int count);
  // The device is gone (the kernel's hiddev exist == 0): a descriptor's reads still take the records it
  // had queued, as many per read as fit, and then fail with EIO at once, blocking or not (a read waiting
  // with nothing queued ends so); poll() reports POLLIN while its records last, then POLLERR | POLLHUP
  // for good (a blocked select() or poll() wakes); ioctls fail with ENODEV, and new open()s with ENOENT
  // (the last needs libups_faults.so). Nothing more arrives (scripted, automatic, deliver()ed or spoken).
  // The node stays listed; removeNode() takes it out.
  void unplug(const std::string& node);

  // The last kKeptOutputReports output reports the node received (all of them while there are no more),
  // oldest first.
  std::vector<OutputReport> outputReports(const std::string& node) const;
  static constexpr size_t kKeptOutputReports = 256;
  // How many output reports the node has received, over every device of the name.
  size_t outputReportCount(const std::string& node) const;
  // True once the node has received at least `count` output reports; false on timeout.
  bool waitForOutputReports(const std::string& node, size_t count, std::chrono::milliseconds timeout) const;

  // Descriptors of the node that this process has open now: counted when the client's open() returns and
  // when its close() begins, so exact as soon as the call is done. (Without the fault preload these are
  // umockdev's counts, which learn of opens and closes a moment late.)
  int openCount(const std::string& node) const;
  bool waitForOpenCount(const std::string& node, int count, std::chrono::milliseconds timeout) const;
  // Successful opens of the node in this process since it was added (counted as openCount()).
  int totalOpens(const std::string& node) const;
  // Batches delivered to the node so far (scripted, automatic and deliver()ed ones, each counted once
  // however many descriptors got it; a delayed one when its time came). The UPS's own reports (speakNow(),
  // speakEvery()) are not counted.
  size_t deliveries(const std::string& node) const;
  // True once at least `count` batches have been delivered; false on timeout.
  bool waitForDeliveries(const std::string& node, size_t count, std::chrono::milliseconds timeout) const;
  // How many ioctls with this request code the node received (failed ones included).
  int ioctlCount(const std::string& node, unsigned long request) const;
  // How many read()s reached the node (failed ones and ones still waiting for data included). A client
  // that has read k batches and waits in select() for more shows readCount() == k.
  int readCount(const std::string& node) const;
  bool waitForReads(const std::string& node, int count, std::chrono::milliseconds timeout) const;
  // True once at least `count` poll() calls of this process that may wait (timeout not 0) are waiting on a
  // descriptor of the node: counted as each enters the system call and leaves it (needs libups_faults.so).
  bool waitForPollers(const std::string& node, int count, std::chrono::milliseconds timeout) const;
  // Batches (or their unread rest) queued on the node's descriptors, summed over them (delayed answers not
  // counted until their delay is over; empty batches only with batchReads; none that a full ring lost).
  size_t pendingBatches(const std::string& node) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ups
