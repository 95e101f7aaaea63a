// The emulated UPS: a umockdev testbed whose hiddev nodes are links to pseudo-terminals. umockdev sends every
// ioctl of a client descriptor to the handlers below (on its worker thread).
//
// Input records take one of three ways:
// - A descriptor opened in this process is tracked by libups_faults.so, which calls the hooks below at its
//   open(), read() and close(): each such descriptor has its own ring of records (RecordRing) and an
//   eventfd that poll()/select() wait on instead, readable exactly while a read would not wait (see
//   Descriptor).
// - A descriptor of another process whose libups_faults.so bound it at its open() (UPS_IOCTL_BIND_DESCRIPTOR:
//   a child) reads through umockdev ("handle-read", or UPS_IOCTL_NONBLOCKING_READ) from a ring of its own,
//   and its poll()/select() wait on an eventfd that the emulator sent it, kept as a tracked one's.
// - Any other descriptor (a process without the fault preload) reads through umockdev from one ring per
//   node, and select() waits on the terminal, which the emulator keeps readable while that ring has
//   something to report (see Terminal).
#include "UpsEmulator.h"
#include "UpsPreload.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/hiddev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace ups {

Batch rowBatch(const std::vector<uint8_t>& bytes, uint32_t usage) {
  Batch batch;
  batch.reserve(bytes.size());
  for (uint8_t byte : bytes) batch.push_back(Record{usage, byte});
  return batch;
}

Batch ownReport(int32_t percent) { return Batch{Record{0x00850066, percent}}; }

NodeConfig upsWithSerial(const std::string& serial) {
  NodeConfig config;
  config.serialString = std::vector<uint8_t>(serial.begin(), serial.end());
  return config;
}

NodeConfig otherVendorHid() {
  NodeConfig config;
  config.vendor = 0x046d;
  config.product = static_cast<int16_t>(0xc52b);
  config.version = 0x1201;
  config.serialUsage = false;
  config.serialString.reset();
  config.application = 0xFF000001;
  config.mode = 0600;
  return config;
}

NodeConfig usbPrinter() {
  NodeConfig config;
  config.kind = NodeKind::Printer;
  config.name = "lp0";
  config.vendor = 0x04b8;
  config.product = 0x0202;
  config.serialUsage = false;
  config.serialString.reset();
  return config;
}

Batch echoRow(const OutputReport& report) { return namedEchoRow(report, {}); }

Batch namedEchoRow(const OutputReport& report, const std::vector<uint8_t>& name) {
  std::vector<uint8_t> data(63);
  const size_t length = report.values.size();
  for (size_t i = 0; i < data.size(); ++i) {
    if (i < length)
      data[i] = static_cast<uint8_t>(report.values[i]);
    else if (i - length < name.size())
      data[i] = name[i - length];
    else
      data[i] = static_cast<uint8_t>(i);
  }
  return rowBatch(data);
}

using Clock = std::chrono::steady_clock;

namespace {

// Where the emulated UPS sits on the USB: bus 1, its HID interface 0; device numbers 2 to 127 (1 is the
// root hub's), taken in turn at each plug-in and starting again from 2 after 127, as the kernel does.
constexpr int kEmulatedBus = 1;
constexpr int kEmulatedInterface = 0;
constexpr int kMaxDevnum = 127;

// The control functions of libups_faults.so, when it is preloaded.
struct FaultControl {
  int (*setOpenErrno)(const char* path, int err) = nullptr;
  int (*failSelect)(const char* target, int err, int count) = nullptr;
  void (*reset)() = nullptr;
  void (*setDescriptorHooks)(const ups_descriptor_hooks* hooks) = nullptr;
  int (*callsOnClosedDescriptors)() = nullptr;

  FaultControl() {
    setOpenErrno = reinterpret_cast<int (*)(const char*, int)>(dlsym(RTLD_DEFAULT, "ups_faults_set_open_errno"));
    failSelect = reinterpret_cast<int (*)(const char*, int, int)>(dlsym(RTLD_DEFAULT, "ups_faults_fail_select"));
    reset = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "ups_faults_reset"));
    setDescriptorHooks =
        reinterpret_cast<void (*)(const ups_descriptor_hooks*)>(dlsym(RTLD_DEFAULT, "ups_faults_set_descriptor_hooks"));
    callsOnClosedDescriptors =
        reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "ups_faults_calls_on_closed_descriptors"));
  }
  bool loaded() const { return setOpenErrno && failSelect && reset && setDescriptorHooks && callsOnClosedDescriptors; }
};

const FaultControl& faults() {
  static const FaultControl control;
  return control;
}

void requireFaults(const char* what) {
  if (!faults().loaded())
    throw std::runtime_error(std::string(what) + " needs libups_faults.so preloaded (see UPS_EMULATOR_PRELOAD)");
}

std::string takeGString(gchar* text) {
  std::string result = text ? text : "";
  g_free(text);
  return result;
}

}  // namespace

struct Node;
struct Descriptor;

// The pseudo-terminal behind one node. Each node gets a fresh one: a listening thread that a test left
// blocked in select() on an old descriptor must never be woken by a later test's node.
struct Terminal {
  std::string name;     // tN: the testbed's device /sys/devices/virtual/ups-terminals/tN, /dev/ups-terminals/tN
  std::string ptsPath;  // the slave side, which clients open
  int master = -1;      // made by the testbed; ours to close once nobody holds the slave side
  int ownSlave = -1;    // our own descriptor of the slave side, to take the readiness byte back
  bool readable = false;  // the readiness byte is on the terminal

  // Under the lock. Puts the readiness byte on the terminal or takes it back.
  void setReadable(bool want) {
    if (want && !readable) {
      const char token = 'r';
      if (write(master, &token, 1) == 1) readable = true;
    } else if (!want && readable) {
      // The byte may still be on its way through the terminal: wait for it briefly.
      pollfd p{ownSlave, POLLIN, 0};
      if (poll(&p, 1, 1000) == 1) {
        char sink[16];
        while (::read(ownSlave, sink, sizeof sink) > 0) {
        }
      }
      readable = false;
    }
  }
};

struct Node;

// One node name in /dev/usb, for the whole process: umockdev's handler for that path, and the node that
// new descriptors of it talk to. umockdev leaks descriptors with every testbed and cannot take a node
// out of one, so the process keeps ONE testbed and its handlers.
struct Slot {
  std::string devnode;  // /dev/usb/<name>
  UMockdevIoctlBase* handler = nullptr;
  std::shared_ptr<Node> bound;  // null while the name is not shown
};

// Everything the emulator and the umockdev handlers share, for the whole process: one emulator at a
// time uses it. Never destroyed, so a late callback on umockdev's worker thread never meets freed memory.
struct Shared {
  std::mutex mutex;
  std::condition_variable changed;  // any count, list or flag of a node changed
  UMockdevTestbed* testbed = nullptr;
  std::string root;
  std::map<std::string, std::unique_ptr<Slot>> slots;
  int nextTerminal = 0;
  int nextDevnum = 2;  // the device number of the next plug-in (1 is the bus's root hub)
  std::vector<int> quarantined;  // masters of old terminals whose slave side someone still holds
  bool emulatorAlive = false;
  bool otherUsersAdmitted = false;  // admitOtherUsers(): the testbed's sockets are every user's to connect to
  // Delayed answers of the live emulator: due time -> batches for a node.
  std::multimap<Clock::time_point, std::pair<std::shared_ptr<Node>, std::vector<Batch>>> timers;
  // UPS_DESCRIPTOR_SOCKET, where the descriptors of other processes come for their readiness eventfd, and
  // the connections accepted there whose descriptor has not been bound yet (token as far as it came).
  int descriptorListener = -1;
  std::vector<std::pair<int, std::string>> unboundConnections;
  // The descriptors of other processes bound to a queue of their own, by their umockdev client.
  std::map<UMockdevIoctlClient*, std::shared_ptr<Descriptor>> boundClients;
  // The main context of umockdev's worker thread, where its clients live (known from the first client).
  GMainContext* umockdevContext = nullptr;
};

Shared& shared() {
  static Shared* instance = new Shared;
  return *instance;
}

// Under the lock: drops a reference to a umockdev client, later, on umockdev's worker thread. Ours may be
// the last one (umockdev lets go of a client as soon as its process has closed the connection), and the
// last one finalizes the client, whose weak reference (onClientGone) takes the lock: dropped here, on a
// thread that holds the lock, it would wait for that thread forever.
void releaseLater(UMockdevIoctlClient* client) {
  GSource* idle = g_idle_source_new();
  g_source_set_callback(idle, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, client, g_object_unref);
  g_source_attach(idle, shared().umockdevContext);
  g_source_unref(idle);
}

// One part of a scripted answer: batches that become readable `after` the output report.
struct ScriptedPart {
  std::chrono::milliseconds after;
  std::vector<Batch> batches;
};
using ScriptedAnswer = std::vector<ScriptedPart>;

// The input records waiting on one descriptor (or on a node's shared queue), as the kernel's ring of
// HIDDEV_BUFFER_SIZE records per open descriptor: the records of every delivery, in arrival order. The
// kernel advances the ring's head without looking at its tail, so the record that makes kSize unread ones
// leaves the ring reading as empty: everything unread is lost at once and later records queue anew (a
// reader that does not keep up sees only the last n mod kSize of n records). Where each delivery ends is
// kept too, for NodeConfig::batchReads.
class RecordRing {
 public:
  static constexpr size_t kSize = 2048;  // HIDDEV_BUFFER_SIZE

  // Queues one delivery's records. An empty one is kept only with `keepEmpty` (batchReads: it reads as
  // 0 bytes); it is nothing to the kernel.
  void push(const Batch& batch, bool keepEmpty) {
    if (batch.empty() && !keepEmpty) return;
    ++received_;
    batchSizes_.push_back(0);
    for (const Record& record : batch) {
      records_.push_back(record);
      ++batchSizes_.back();
      if (records_.size() == kSize) {  // head meets tail
        records_.clear();
        batchSizes_.assign(1, 0);
      }
    }
    if (!batch.empty() && batchSizes_.back() == 0) batchSizes_.pop_back();  // lost with the rest
  }

  // Takes what one read() of a buffer of `room` records gets: whole records of as many deliveries as fit
  // or, with `oneBatch`, of the oldest delivery alone (as much of it as fits). Answers the byte count.
  size_t take(size_t room, bool oneBatch, std::vector<hiddev_event>& out) {
    out.clear();
    while (!batchSizes_.empty() && out.size() < room) {
      size_t& left = batchSizes_.front();
      const size_t count = std::min(room - out.size(), left);
      for (size_t i = 0; i < count; ++i) {
        out.push_back(hiddev_event{records_.front().usage, records_.front().value});
        records_.pop_front();
      }
      left -= count;
      if (left == 0) batchSizes_.pop_front();
      if (oneBatch) break;
    }
    return out.size() * sizeof(hiddev_event);
  }

  bool empty() const { return batchSizes_.empty(); }
  // Deliveries (or their unread rest) waiting.
  size_t batches() const { return batchSizes_.size(); }
  // Deliveries queued so far (lost ones too).
  size_t received() const { return received_; }
  void clear() {
    records_.clear();
    batchSizes_.clear();
  }

 private:
  std::deque<Record> records_;
  std::deque<size_t> batchSizes_;  // the unread records of each delivery waiting; they sum to records_.size()
  size_t received_ = 0;
};

struct Descriptor;

// What the public counters of a node name count, over every device shown under that name (replug() makes
// a new device and keeps counting).
struct Counts {
  std::deque<OutputReport> reports;  // the last UpsEmulator::kKeptOutputReports
  size_t reportCount = 0;
  int opens = 0;  // tracked opens; without the fault preload, umockdev's clients
  int umockdevOpens = 0;
  int reads = 0;
  int pollers = 0;  // poll() calls of this process waiting on one of its descriptors now
  size_t deliveries = 0;  // batches delivered to the node's descriptors, the UPS's own reports too
  size_t spoken = 0;      // the UPS's own reports among them (speakNow, speakEvery)
  std::map<unsigned long, int> ioctls;
  int closesThatWaited = 0;
  int heldBack = 0;  // opens and ioctls of this process waiting now for a held report of the node
};

// One node as one emulator configured it. Descriptors opened while it was bound keep talking to it.
struct Node {
  Slot* slot = nullptr;
  Terminal terminal;
  NodeConfig config;  // config.name: the node it is shown at
  std::string key;    // what the emulator's members call it: the plug()ged device's name, or the node's
  bool numbered = false;  // plug()ged: the lowest free minor at every plug-in
  // The USB device's address on its bus, as HIDIOCGDEVINFO and sysfs give it: a new device number at
  // every plug-in (the kernel's 1 to 127 per bus, cycling), so a replug is a new device.
  int busnum = kEmulatedBus;
  int devnum = 0;

  bool removed = false;
  bool unplugged = false;
  bool retired = false;  // its emulator is gone, or it is removed and nothing holds it: terminal given back
  std::deque<ScriptedAnswer> scripted;
  std::function<std::vector<Batch>(const OutputReport&)> autoAnswer;
  std::chrono::milliseconds autoAnswerDelay{0};
  int failReadsLeft = 0;
  int failReadsErrno = 0;
  int emptyReadsLeft = 0;  // reads that find nothing although the node is readable

  // The output report that HIDIOCSUSAGES stages, one per report type and ID for the whole node, as the
  // kernel keeps one copy of each report per device; `length` is num_values of the latest staging.
  struct Staged {
    std::vector<int32_t> values;
    size_t length = 0;
  };
  std::map<std::pair<uint32_t, uint32_t>, Staged> staged;

  // HIDIOCSREPORT calls that are held (holdReports): how many more, how long each, and how many are
  // inside the call now (from their hold to their return); close() of the node's descriptors waits for
  // those, as the kernel's does for the node's lock.
  int holdReportsLeft = 0;
  std::chrono::milliseconds hold{0};
  int heldReportsInCall = 0;
  Clock::time_point lastHoldEnds{};

  // Descriptors open now with a queue of their own: this process's (tracked by the fault preload) and other
  // processes' bound ones (Descriptor::remote).
  std::vector<std::shared_ptr<Descriptor>> descriptors;
  // Descriptors that read through umockdev with no queue of their own: one queue for all of them.
  int umockdevClients = 0;  // umockdev's count, also of every descriptor above, learnt late
  RecordRing sharedPending;
  // umockdev reads that came with nothing to report, each with the count of deliveries to its queue that
  // it waits to pass (a read that found nothing through emptyReads waits for a batch delivered after it).
  std::vector<std::pair<UMockdevIoctlClient*, size_t>> waitingReads;

  // What the name's devices have counted, shared by every device that a replug() made of the name.
  std::shared_ptr<Counts> counts = std::make_shared<Counts>();

  bool gone() const { return unplugged || removed || retired; }
  // Removed, and no descriptor of any process holds it any more (as far as umockdev has told).
  bool idle() const { return removed && umockdevClients == 0 && descriptors.empty(); }
  bool sharedReadNeedsNoWait() const {
    return gone() || failReadsLeft > 0 || emptyReadsLeft > 0 || !sharedPending.empty();
  }
  // Some descriptor may read through umockdev: more clients than tracked descriptors.
  bool mayHaveUntrackedReaders() const { return umockdevClients > static_cast<int>(descriptors.size()); }

  // Under the lock. Every descriptor is readable exactly while a read of it would not wait.
  void updateReadable();

  // Under the lock. The queue that a umockdev client reads: its own once bound, else the shared one.
  RecordRing& queueOf(UMockdevIoctlClient* client);

  // Under the lock. Answers one umockdev read from the client's queue, or with the failure due. Readiness
  // is updated before the answer goes: once the read returns, poll() tells what the next read would find.
  void answerRead(UMockdevIoctlClient* client) {
    RecordRing& queue = queueOf(client);
    UMockdevIoctlData* buffer = umockdev_ioctl_client_get_arg(client);
    const size_t room = static_cast<size_t>(buffer->data_len) / sizeof(hiddev_event);
    std::vector<hiddev_event> events;
    ssize_t result = -1;
    int err = 0;
    if (room == 0) {
      result = 0;  // the kernel's answer to a buffer that holds no record, before anything else
    } else if (gone() && queue.empty()) {
      err = EIO;  // the kernel's hiddev_read: a gone device's records are read first, then EIO
    } else if (gone()) {
      result = static_cast<ssize_t>(queue.take(room, config.batchReads, events));
    } else if (failReadsLeft > 0) {
      --failReadsLeft;
      err = failReadsErrno;
    } else if (queue.empty() || emptyReadsLeft > 0) {
      // Nothing to report (or an empty read due): the read waits, as on a blocking hiddev descriptor, for
      // a batch delivered from now on.
      if (emptyReadsLeft > 0) --emptyReadsLeft;
      waitingReads.emplace_back(static_cast<UMockdevIoctlClient*>(g_object_ref(client)), queue.received() + 1);
      updateReadable();
      return;
    } else {
      result = static_cast<ssize_t>(queue.take(room, config.batchReads, events));
    }
    updateReadable();
    if (result > 0)
      umockdev_ioctl_data_update(buffer, 0, reinterpret_cast<guint8*>(events.data()), static_cast<gint>(result));
    umockdev_ioctl_client_complete(client, err ? -1 : static_cast<glong>(result), err);
  }

  // Under the lock. Answers the umockdev reads that were waiting, as far as there is something for them
  // (each in its own queue; in the order they came).
  void answerWaitingReads() {
    for (size_t i = 0; i < waitingReads.size();) {
      auto [client, awaited] = waitingReads[i];
      const RecordRing& queue = queueOf(client);
      bool ready = gone() || failReadsLeft > 0 || (!queue.empty() && queue.received() >= awaited);
      if (!ready) {
        ++i;
        continue;
      }
      waitingReads.erase(waitingReads.begin() + static_cast<std::ptrdiff_t>(i));
      if (umockdev_ioctl_client_get_connected(client)) answerWaitingRead(client);
      releaseLater(client);
    }
    updateReadable();
  }

  // Under the lock. A read that waited gets what is there now (an empty read due is not its concern).
  void answerWaitingRead(UMockdevIoctlClient* client) {
    int emptyReads = emptyReadsLeft;
    emptyReadsLeft = 0;
    answerRead(client);
    emptyReadsLeft = emptyReads;
  }

  // Under the lock. A change that may let reads go on: waiting reads, readiness, waiters.
  void changed() {
    answerWaitingReads();
    shared().changed.notify_all();
  }

  // Under the lock. The batches arrive at every descriptor open now (a descriptor opened later never
  // sees them), as the kernel hands every input record to every reader of the node.
  void enqueue(std::vector<Batch> batches);
};

// A descriptor of this process on an emulated node, between its open() and its close().
struct Descriptor {
  int fd = -1;      // this process's number; -1 for one of another process
  bool remote = false;  // another process's, bound to its umockdev client (Shared::boundClients)
  int wakeFd = -1;  // eventfd that poll()/select() wait on in place of fd (in the other process: its copy)
  std::shared_ptr<Node> node;
  RecordRing pending;
  bool closed = false;
  uint64_t shown = 0;  // what wakeFd holds: 0, UPS_WAKE_READABLE or UPS_WAKE_HUNG_UP

  // What poll() reports for it now, as the kernel's hiddev_poll: readable while records wait (a gone
  // device's too: they are read first), hung up once the device is gone and none wait. A scripted failure
  // or empty read makes a present device's readable. Never anything once its emulator is gone (see the
  // caveats in UpsEmulator.h).
  uint64_t readiness() const {
    if (node->retired) return 0;
    if (node->gone()) return pending.empty() ? UPS_WAKE_HUNG_UP : UPS_WAKE_READABLE;
    return node->failReadsLeft > 0 || node->emptyReadsLeft > 0 || !pending.empty() ? UPS_WAKE_READABLE : 0;
  }

  // Under the lock. Makes wakeFd hold readiness() (see UPS_WAKE_HUNG_UP).
  void updateReadable() {
    const uint64_t want = closed ? 0 : readiness();
    if (want == shown) return;
    uint64_t count = 0;
    if (shown != 0 && ::read(wakeFd, &count, sizeof count) != sizeof count) return;
    shown = 0;
    if (want != 0 && write(wakeFd, &want, sizeof want) == sizeof want) shown = want;
  }
};

std::shared_ptr<Descriptor> boundDescriptor(UMockdevIoctlClient* client) {
  auto found = shared().boundClients.find(client);
  return found == shared().boundClients.end() ? nullptr : found->second;
}

RecordRing& Node::queueOf(UMockdevIoctlClient* client) {
  std::shared_ptr<Descriptor> own = boundDescriptor(client);
  return own ? own->pending : sharedPending;
}

void Node::updateReadable() {
  if (!retired) terminal.setReadable(sharedReadNeedsNoWait());
  for (auto& descriptor : descriptors) descriptor->updateReadable();
}

void Node::enqueue(std::vector<Batch> batches) {
  counts->deliveries += batches.size();
  const bool untrackedReaders = mayHaveUntrackedReaders();
  for (const Batch& batch : batches) {
    for (auto& descriptor : descriptors) descriptor->pending.push(batch, config.batchReads);
    if (untrackedReaders) sharedPending.push(batch, config.batchReads);
  }
  changed();
}

namespace {

// What one ioctl answers: the result and errno.
struct Answer {
  long result;
  int err;
};

template <typename T>
Answer withArg(UMockdevIoctlClient* client, const std::function<Answer(T&)>& use) {
  GError* error = nullptr;
  UMockdevIoctlData* data = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(T), &error);
  if (data == nullptr) {
    if (error) g_error_free(error);
    return {-1, EFAULT};
  }
  Answer answer = use(*reinterpret_cast<T*>(data->data));
  // The data stays alive until complete() has written it back to the client.
  umockdev_ioctl_client_complete(client, answer.result, answer.err);
  g_object_unref(data);
  return answer;
}

Answer failWith(int err) { return {-1, err}; }

// The node a umockdev client (one open descriptor) talks to: the one bound when it was opened.
constexpr const char* kNodeKey = "ups-node";

std::shared_ptr<Node> nodeOf(UMockdevIoctlClient* client) {
  auto* node = static_cast<std::shared_ptr<Node>*>(g_object_get_data(G_OBJECT(client), kNodeKey));
  return node ? *node : nullptr;
}

// Under the lock. A non-blocking read of a descriptor that reads through umockdev (sent by the fault
// preload as UPS_IOCTL_NONBLOCKING_READ): what is there now, or -1/EAGAIN.
void answerNonblockingRead(Node* node, UMockdevIoctlClient* client) {
  withArg<ups_nonblocking_read>(client, [&](ups_nonblocking_read& request) {
    if (node == nullptr) return failWith(EIO);
    node->counts->reads++;
    shared().changed.notify_all();
    RecordRing& queue = node->queueOf(client);
    auto take = [&] {
      std::vector<hiddev_event> events;
      size_t bytes = queue.take(std::min<size_t>(request.room, UPS_READ_RECORDS), node->config.batchReads, events);
      std::copy(events.begin(), events.end(), request.records);
      return Answer{static_cast<long>(bytes), 0};
    };
    Answer answer{-1, EAGAIN};
    if (request.room == 0) {
      answer = Answer{0, 0};  // the kernel's answer to a buffer that holds no record, before anything else
    } else if (node->gone()) {
      answer = queue.empty() ? failWith(EIO) : take();  // its records first, then EIO, as the kernel's
    } else if (node->failReadsLeft > 0) {
      --node->failReadsLeft;
      answer = failWith(node->failReadsErrno);
    } else if (node->emptyReadsLeft > 0) {
      --node->emptyReadsLeft;
    } else if (!queue.empty()) {
      answer = take();
    }
    node->updateReadable();
    return answer;
  });
}

// Under the lock. The connection to UPS_DESCRIPTOR_SOCKET that brought `token`, taken out of the list, or
// -1. The other process wrote the token before it sent its request, so it is there to read.
int connectionWithToken(const std::string& token) {
  Shared& s = shared();
  for (int accepted; (accepted = accept4(s.descriptorListener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;)
    s.unboundConnections.emplace_back(accepted, std::string());
  int found = -1;
  for (size_t i = 0; i < s.unboundConnections.size();) {
    auto& [connection, received] = s.unboundConnections[i];
    char chunk[sizeof(ups_bind_request::token)];
    ssize_t got = received.size() < sizeof chunk
                      ? recv(connection, chunk, sizeof chunk - received.size(), MSG_DONTWAIT)
                      : -1;
    if (got > 0) received.append(chunk, static_cast<size_t>(got));
    const bool ended = got == 0;  // the other process went before binding
    if (found < 0 && received == token) {
      found = connection;
    } else if (!ended) {
      ++i;
      continue;
    } else {
      close(connection);
    }
    s.unboundConnections.erase(s.unboundConnections.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return found;
}

// Sends the eventfd over the connection (SCM_RIGHTS, with one byte); false when it could not.
bool sendDescriptor(int connection, int descriptor) {
  char byte = 'w';
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
  return sendmsg(connection, &message, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
}

// Under the lock. UPS_IOCTL_BIND_DESCRIPTOR: another process's new descriptor gets a queue of its own
// and an eventfd that mirrors its readiness, sent before the request is answered.
void bindDescriptor(const std::shared_ptr<Node>& node, UMockdevIoctlClient* client) {
  withArg<ups_bind_request>(client, [&](ups_bind_request& request) {
    if (!node) return failWith(ENODEV);
    int connection = connectionWithToken(
        std::string(reinterpret_cast<const char*>(request.token), sizeof request.token));
    if (connection < 0) return failWith(ENOENT);
    int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const bool sent = wakeFd >= 0 && sendDescriptor(connection, wakeFd);
    close(connection);
    if (!sent) {
      if (wakeFd >= 0) close(wakeFd);
      return failWith(EIO);
    }
    auto descriptor = std::make_shared<Descriptor>();
    descriptor->remote = true;
    descriptor->wakeFd = wakeFd;
    descriptor->node = node;
    if (auto old = boundDescriptor(client)) {  // bound twice: the later binding counts
      old->closed = true;
      auto& list = node->descriptors;
      list.erase(std::remove(list.begin(), list.end(), old), list.end());
      close(old->wakeFd);
    }
    shared().boundClients[client] = descriptor;
    node->descriptors.push_back(descriptor);
    // Records for no reader are lost, as in the kernel.
    if (!node->mayHaveUntrackedReaders()) node->sharedPending.clear();
    descriptor->updateReadable();
    return Answer{0, 0};
  });
}

gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
  std::shared_ptr<Node> self = nodeOf(client);
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  std::unique_lock<std::mutex> lock(shared().mutex);
  if (request == UPS_IOCTL_NONBLOCKING_READ) {
    answerNonblockingRead(self.get(), client);
    return TRUE;
  }
  if (request == UPS_IOCTL_BIND_DESCRIPTOR) {
    bindDescriptor(self, client);
    return TRUE;
  }
  if (!self || self->gone()) {
    if (self) self->counts->ioctls[request]++;
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
  }
  Node& node = *self;
  node.counts->ioctls[request]++;
  shared().changed.notify_all();
  const NodeConfig& config = node.config;
  if (config.kind == NodeKind::Printer) {  // usblp_ioctl knows no HIDIOC* request
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
    return TRUE;
  }

  switch (request) {
    case HIDIOCGDEVINFO:
      withArg<hiddev_devinfo>(client, [&](hiddev_devinfo& info) {
        if (config.devinfoErrno) return failWith(config.devinfoErrno);
        info = hiddev_devinfo{};
        info.bustype = 3;  // BUS_USB
        info.busnum = node.busnum;
        info.devnum = node.devnum;
        info.ifnum = kEmulatedInterface;
        info.vendor = config.vendor;
        info.product = config.product;
        info.version = config.version;
        info.num_applications = 1;
        return Answer{0, 0};
      });
      return TRUE;

    case HIDIOCINITREPORT:
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;

    case HIDIOCAPPLICATION: {  // the argument is the index itself
      UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
      unsigned long index = ~0UL;
      if (arg != nullptr && arg->data != nullptr && static_cast<size_t>(arg->data_len) >= sizeof index)
        std::memcpy(&index, arg->data, sizeof index);
      if (index == 0)
        umockdev_ioctl_client_complete(client, static_cast<glong>(config.application), 0);
      else
        umockdev_ioctl_client_complete(client, -1, EINVAL);
      return TRUE;
    }

    case HIDIOCGUSAGE:
      withArg<hiddev_usage_ref>(client, [&](hiddev_usage_ref& ref) {
        bool serial = ref.report_type == HID_REPORT_TYPE_FEATURE && ref.report_id == HID_REPORT_ID_UNKNOWN &&
                      ref.usage_code == 0x008400FF;
        if (!serial || !config.serialUsage) return failWith(EINVAL);
        ref.value = config.serialIndex;
        return Answer{0, 0};
      });
      return TRUE;

    case HIDIOCGSTRING:
      withArg<hiddev_string_descriptor>(client, [&](hiddev_string_descriptor& text) {
        if (!config.serialString || text.index != config.serialIndex) return failWith(EINVAL);
        const std::vector<uint8_t>& bytes = *config.serialString;
        size_t length = std::min(bytes.size(), sizeof text.value);
        std::memset(text.value, 0, sizeof text.value);
        std::memcpy(text.value, bytes.data(), length);
        return Answer{static_cast<long>(length), 0};
      });
      return TRUE;

    case HIDIOCSUSAGES:
      withArg<hiddev_usage_ref_multi>(client, [&](hiddev_usage_ref_multi& multi) {
        if (config.setUsagesErrno) return failWith(config.setUsagesErrno);
        if (multi.num_values > HID_MAX_MULTI_USAGES || multi.uref.usage_index >= HID_MAX_MULTI_USAGES ||
            multi.num_values > HID_MAX_MULTI_USAGES - multi.uref.usage_index)
          return failWith(EINVAL);
        // Into the node's one copy of the report: what lies beyond these values stays as it was.
        Node::Staged& staged = node.staged[{multi.uref.report_type, multi.uref.report_id}];
        const size_t end = multi.uref.usage_index + multi.num_values;
        if (staged.values.size() < end) staged.values.resize(end, 0);
        std::copy(multi.values, multi.values + multi.num_values, staged.values.begin() + multi.uref.usage_index);
        staged.length = end;
        return Answer{0, 0};
      });
      return TRUE;

    case HIDIOCSREPORT: {
      OutputReport report;
      Answer answer = withArg<hiddev_report_info>(client, [&](hiddev_report_info& info) {
        if (config.setReportErrno) return failWith(config.setReportErrno);
        report.reportType = info.report_type;
        report.reportId = info.report_id;
        auto staged = node.staged.find({info.report_type, info.report_id});
        if (staged != node.staged.end()) {
          report.allValues = staged->second.values;
          report.values.assign(report.allValues.begin(),
                               report.allValues.begin() + static_cast<std::ptrdiff_t>(staged->second.length));
        }
        return Answer{0, 0};
      });
      if (answer.result != 0) return TRUE;
      node.counts->reports.push_back(report);
      if (node.counts->reports.size() > UpsEmulator::kKeptOutputReports) node.counts->reports.pop_front();
      node.counts->reportCount++;
      shared().changed.notify_all();

      // Every part is due from the moment this report arrived, whatever became of earlier answers.
      const Clock::time_point now = Clock::now();
      ScriptedAnswer reply;
      if (!node.scripted.empty()) {
        reply = std::move(node.scripted.front());
        node.scripted.pop_front();
      } else if (node.autoAnswer) {
        auto answerFn = node.autoAnswer;
        auto delay = node.autoAnswerDelay;
        lock.unlock();
        reply.push_back(ScriptedPart{delay, answerFn(report)});
        lock.lock();
      } else {
        return TRUE;
      }
      if (node.gone()) return TRUE;
      for (ScriptedPart& part : reply) {
        if (part.after.count() > 0) {
          shared().timers.emplace(now + part.after, std::make_pair(self, std::move(part.batches)));
          shared().changed.notify_all();
        } else {
          node.enqueue(std::move(part.batches));
        }
      }
      return TRUE;
    }

    default:
      umockdev_ioctl_client_complete(client, -1, EINVAL);
      return TRUE;
  }
}

gboolean onRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
  std::shared_ptr<Node> node = nodeOf(client);
  std::lock_guard<std::mutex> lock(shared().mutex);
  if (!node) {
    umockdev_ioctl_client_complete(client, -1, EIO);
    return TRUE;
  }
  node->counts->reads++;
  shared().changed.notify_all();
  node->answerRead(client);  // or it waits, as on a blocking hiddev descriptor
  return TRUE;
}

void giveBackTerminal(Node& node);

// A descriptor was closed: umockdev drops its client when the connection ends (a moment later).
void onClientGone(gpointer data, GObject* client) {
  auto* node = static_cast<std::shared_ptr<Node>*>(data);
  {
    std::lock_guard<std::mutex> lock(shared().mutex);
    Node& self = **node;
    self.umockdevClients--;
    auto bound = shared().boundClients.find(reinterpret_cast<UMockdevIoctlClient*>(client));
    if (bound != shared().boundClients.end()) {
      std::shared_ptr<Descriptor> descriptor = bound->second;
      shared().boundClients.erase(bound);
      descriptor->closed = true;
      auto& list = descriptor->node->descriptors;
      list.erase(std::remove(list.begin(), list.end(), descriptor), list.end());
      close(descriptor->wakeFd);
    }
    // Records for no reader are lost, as in the kernel.
    if (!self.mayHaveUntrackedReaders()) self.sharedPending.clear();
    self.updateReadable();
    if (self.idle()) giveBackTerminal(self);
    shared().changed.notify_all();
  }
  delete node;
}

void onClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
  auto* slot = static_cast<Slot*>(data);
  std::lock_guard<std::mutex> lock(shared().mutex);
  if (shared().umockdevContext == nullptr) shared().umockdevContext = g_main_context_ref_thread_default();
  std::shared_ptr<Node> node = slot->bound;
  if (!node) return;  // opened while hidden (a race with the emulator's end): answers as a gone device
  node->umockdevClients++;
  node->counts->umockdevOpens++;
  shared().changed.notify_all();
  g_object_set_data_full(G_OBJECT(client), kNodeKey, new std::shared_ptr<Node>(node),
                         [](gpointer p) { delete static_cast<std::shared_ptr<Node>*>(p); });
  g_object_weak_ref(G_OBJECT(client), onClientGone, new std::shared_ptr<Node>(node));
}

// --- The hooks of libups_faults.so, for the descriptors of this process --------------------------------

// Under the lock: the tracked descriptors, by number.
std::map<int, std::shared_ptr<Descriptor>>& trackedDescriptors() {
  static auto* descriptors = new std::map<int, std::shared_ptr<Descriptor>>;
  return *descriptors;
}

// Under the lock. Forgets a tracked descriptor; answers its eventfd for the caller to close.
int forget(std::map<int, std::shared_ptr<Descriptor>>::iterator entry) {
  std::shared_ptr<Descriptor> descriptor = entry->second;
  trackedDescriptors().erase(entry);
  descriptor->closed = true;
  auto& list = descriptor->node->descriptors;
  list.erase(std::remove(list.begin(), list.end(), descriptor), list.end());
  // umockdev may have counted its client for a later device of the name, if it learnt of it late.
  if (descriptor->node->idle()) giveBackTerminal(*descriptor->node);
  shared().changed.notify_all();  // a read blocked on it ends
  return descriptor->wakeFd;
}

// open() of `path` gave `fd`: tracks it when the path is an emulated node shown now.
int onDescriptorOpened(const char* path, int fd) {
  int stale = -1;
  int wakeFd = -1;
  {
    std::lock_guard<std::mutex> lock(shared().mutex);
    auto slot = shared().slots.find(path + std::strlen("/dev/usb/"));
    if (slot == shared().slots.end() || slot->second->devnode != path || !slot->second->bound) return -1;
    std::shared_ptr<Node> node = slot->second->bound;
    if (node->gone()) return -1;
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) return -1;
    // A number that was closed some way the preload does not see (dup2, close_range) is open afresh.
    auto old = trackedDescriptors().find(fd);
    if (old != trackedDescriptors().end()) stale = forget(old);
    auto descriptor = std::make_shared<Descriptor>();
    descriptor->fd = fd;
    descriptor->wakeFd = wakeFd;
    descriptor->node = node;
    trackedDescriptors()[fd] = descriptor;
    node->descriptors.push_back(descriptor);
    node->counts->opens++;
    shared().changed.notify_all();
  }
  if (stale >= 0) close(stale);
  return wakeFd;
}

// close() of a tracked descriptor, before the descriptor goes.
void onDescriptorClosing(int fd) {
  int wakeFd = -1;
  {
    std::lock_guard<std::mutex> lock(shared().mutex);
    auto entry = trackedDescriptors().find(fd);
    if (entry == trackedDescriptors().end()) return;
    wakeFd = forget(entry);
  }
  close(wakeFd);  // not tracked itself: goes straight through the preload
}

// read() of a tracked descriptor: its own records, the failure due, or a wait for either, like a blocking
// hiddev descriptor (EAGAIN instead when it is non-blocking, by its open flags or a later F_SETFL). A read
// that finds nothing through emptyReads fails with EAGAIN or, blocking, waits for a batch delivered after it.
// A buffer under one record reads 0 bytes at once, as the kernel's.
ssize_t onDescriptorRead(int fd, void* buffer, size_t size) {
  std::unique_lock<std::mutex> lock(shared().mutex);
  auto entry = trackedDescriptors().find(fd);
  if (entry == trackedDescriptors().end()) {
    errno = EBADF;
    return -1;
  }
  std::shared_ptr<Descriptor> descriptor = entry->second;
  Node& node = *descriptor->node;
  node.counts->reads++;
  shared().changed.notify_all();
  size_t awaited = 0;  // a batch after this many received, once an empty read came
  auto take = [&] {
    std::vector<hiddev_event> events;
    const size_t bytes = descriptor->pending.take(size / sizeof(hiddev_event), node.config.batchReads, events);
    if (bytes > 0)  // an empty batch (batchReads) reads 0 bytes and has no data to copy
      std::memcpy(buffer, events.data(), bytes);
    return static_cast<ssize_t>(bytes);
  };
  for (;;) {
    int err = 0;
    ssize_t result = -1;
    // Open while not closed: its close() forgets it under the lock before the descriptor goes.
    const bool nonblocking = !descriptor->closed && (fcntl(fd, F_GETFL) & O_NONBLOCK);
    if (descriptor->closed) {
      err = EBADF;
    } else if (size < sizeof(hiddev_event)) {
      result = 0;  // the kernel's answer to a buffer that holds no record, before anything else
    } else if (node.gone() && descriptor->pending.empty()) {
      err = EIO;  // the kernel's hiddev_read: a gone device's records are read first, then EIO
    } else if (node.gone()) {
      result = take();
    } else if (node.failReadsLeft > 0) {
      --node.failReadsLeft;
      err = node.failReadsErrno;
    } else if (awaited == 0 && node.emptyReadsLeft > 0) {
      --node.emptyReadsLeft;
      if (nonblocking) {
        err = EAGAIN;
      } else {
        awaited = descriptor->pending.received() + 1;
        node.updateReadable();
        continue;
      }
    } else if (!descriptor->pending.empty() && descriptor->pending.received() >= awaited) {
      result = take();
    } else if (nonblocking) {
      err = EAGAIN;
    } else {
      shared().changed.wait(lock);
      continue;
    }
    node.updateReadable();
    lock.unlock();
    if (err != 0) {
      errno = err;
      return -1;
    }
    return result;
  }
}

// poll() is about to wait on a tracked descriptor, or has returned.
void onDescriptorPolling(int fd, int change) {
  std::lock_guard<std::mutex> lock(shared().mutex);
  auto entry = trackedDescriptors().find(fd);
  if (entry == trackedDescriptors().end()) return;
  entry->second->node->counts->pollers += change;
  shared().changed.notify_all();
}

// close() of a tracked descriptor begins: while a held report of its node is inside HIDIOCSREPORT, the
// close waits for it to return, as the kernel's close waits for the node's lock.
void onDescriptorCloseWaiting(int fd) {
  std::unique_lock<std::mutex> lock(shared().mutex);
  auto entry = trackedDescriptors().find(fd);
  if (entry == trackedDescriptors().end()) return;
  std::shared_ptr<Node> node = entry->second->node;
  if (node->heldReportsInCall == 0) return;
  node->counts->closesThatWaited++;
  shared().changed.notify_all();
  // Bounded by the holds, which end by their time or with the emulator; the margin is for a stalled machine.
  shared().changed.wait_until(lock, node->lastHoldEnds + std::chrono::seconds(10),
                              [&] { return node->heldReportsInCall == 0; });
}

// HIDIOCSREPORT of a tracked descriptor is about to reach the device: a held one waits here, on the
// caller's thread, and counts as inside the call until onReportDone().
void* onReportStarting(int fd) {
  std::unique_lock<std::mutex> lock(shared().mutex);
  auto entry = trackedDescriptors().find(fd);
  if (entry == trackedDescriptors().end()) return nullptr;
  std::shared_ptr<Node> node = entry->second->node;
  if (node->holdReportsLeft == 0 || node->gone()) return nullptr;
  --node->holdReportsLeft;
  const Clock::time_point end = Clock::now() + node->hold;
  node->lastHoldEnds = std::max(node->lastHoldEnds, end);
  node->heldReportsInCall++;
  shared().changed.notify_all();
  shared().changed.wait_until(lock, end, [&] { return node->retired || Clock::now() >= end; });
  return new std::shared_ptr<Node>(node);
}

void onReportDone(void* token) {
  std::unique_ptr<std::shared_ptr<Node>> node(static_cast<std::shared_ptr<Node>*>(token));
  std::lock_guard<std::mutex> lock(shared().mutex);
  (*node)->heldReportsInCall--;
  shared().changed.notify_all();
}

// open() of a node's path, or an ioctl of a tracked descriptor, is about to reach the node: waits while a
// held report of the node is inside HIDIOCSREPORT, as the kernel's open and ioctls wait for the node's lock.
void onNodeWaiting(const char* path, int fd) {
  std::unique_lock<std::mutex> lock(shared().mutex);
  std::shared_ptr<Node> node;
  if (path != nullptr) {
    auto slot = shared().slots.find(path + std::strlen("/dev/usb/"));
    if (slot == shared().slots.end() || slot->second->devnode != path) return;
    node = slot->second->bound;
  } else {
    auto entry = trackedDescriptors().find(fd);
    if (entry == trackedDescriptors().end()) return;
    node = entry->second->node;
  }
  if (node == nullptr || node->heldReportsInCall == 0) return;
  node->counts->heldBack++;
  shared().changed.notify_all();
  // Bounded by the holds, which end by their time or with the emulator; the margin is for a stalled machine.
  shared().changed.wait_until(lock, node->lastHoldEnds + std::chrono::seconds(10),
                              [&] { return node->heldReportsInCall == 0; });
  node->counts->heldBack--;
  shared().changed.notify_all();
}

const ups_descriptor_hooks kDescriptorHooks{onDescriptorOpened, onDescriptorCloseWaiting, onDescriptorClosing,
                                            onDescriptorRead,   onDescriptorPolling,      onReportStarting,
                                            onReportDone,       onNodeWaiting};

// Whether this process's descriptors are tracked (the fault preload is there).
bool tracking() { return faults().loaded(); }

std::string errorText(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Under the lock: the slot for a node name, made on first use.
Slot& slotFor(const std::string& name) {
  Shared& s = shared();
  auto found = s.slots.find(name);
  if (found != s.slots.end()) return *found->second;
  auto slot = std::make_unique<Slot>();
  slot->devnode = "/dev/usb/" + name;
  slot->handler = umockdev_ioctl_base_new();
  g_signal_connect(slot->handler, "handle-ioctl", G_CALLBACK(onIoctl), nullptr);
  g_signal_connect(slot->handler, "handle-read", G_CALLBACK(onRead), nullptr);
  g_signal_connect(slot->handler, "client-connected", G_CALLBACK(onClientConnected), slot.get());
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(s.testbed, slot->devnode.c_str(), slot->handler, &error))
    throw std::runtime_error("umockdev cannot attach to " + slot->devnode + ": " + errorText(error));
  if (s.otherUsersAdmitted) chmod((s.root + "/ioctl" + slot->devnode).c_str(), 0777);
  return *s.slots.emplace(name, std::move(slot)).first->second;
}

// Under the lock: a fresh pseudo-terminal from the testbed. An empty N: line on a usbmisc device makes
// one; its testbed node lies outside /dev/usb, which shows links to terminals itself (see show()).
Terminal newTerminal() {
  Shared& s = shared();
  const std::string name = "t" + std::to_string(s.nextTerminal++);
  const std::string devnode = "/dev/ups-terminals/" + name;
  std::string record = "P: /devices/virtual/ups-terminals/" + name + "\nN: ups-terminals/" + name +
                       "\nE: SUBSYSTEM=usbmisc\nE: DEVNAME=" + devnode + "\n";
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(s.testbed, record.c_str(), &error))
    throw std::runtime_error("umockdev cannot add a terminal: " + errorText(error));
  Terminal terminal;
  terminal.name = name;
  terminal.master = umockdev_testbed_get_dev_fd(s.testbed, devnode.c_str());
  if (terminal.master < 0) throw std::runtime_error("umockdev made no terminal for " + devnode);
  // Children must not inherit the master, or closing it never hangs the terminal up.
  fcntl(terminal.master, F_SETFD, fcntl(terminal.master, F_GETFD) | FD_CLOEXEC);

  char target[256] = {};
  std::string link = s.root + devnode;
  ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  if (length <= 0) throw std::runtime_error("cannot read the terminal behind " + link);
  terminal.ptsPath.assign(target, static_cast<size_t>(length));
  // From the master, not by its path: a terminal given back makes its number free for a later one, and
  // umockdev's preload would take an open() of a path it has seen for a client of the node, whose worker
  // thread may wait for the lock held here.
  terminal.ownSlave = ioctl(terminal.master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (terminal.ownSlave < 0) throw std::runtime_error("cannot open " + terminal.ptsPath);
  // Binary records: no line editing, echo or signal characters. (tcsetattr reaches the kernel directly.)
  termios mode{};
  if (tcgetattr(terminal.ownSlave, &mode) == 0) {
    cfmakeraw(&mode);
    tcsetattr(terminal.ownSlave, TCSANOW, &mode);
  }
  return terminal;
}

// Under the lock: closes the masters whose slave side nobody holds any more (the master then reports a
// hang-up). One still held, by a leaked descriptor or a select() blocked on a closed one, stays open and
// silent, so that nothing ever wakes that select().
void closeIdleMasters() {
  auto& list = shared().quarantined;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [](int master) {
                              pollfd p{master, 0, 0};
                              if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLNVAL))) {
                                close(master);
                                return true;
                              }
                              return false;
                            }),
             list.end());
}

// Under the lock: a removed device that nothing holds, or one whose emulator is gone, gives its terminal
// back, once: our side of it closes, the testbed's entry for it goes, and its master waits among the
// quarantined until nobody holds the slave side (closeIdleMasters).
void giveBackTerminal(Node& node) {
  node.retired = true;
  Terminal& terminal = node.terminal;
  if (terminal.master < 0) return;
  if (terminal.ownSlave >= 0) close(terminal.ownSlave);
  shared().quarantined.push_back(terminal.master);
  terminal.master = terminal.ownSlave = -1;
  umockdev_testbed_remove_device(shared().testbed, ("/sys/devices/virtual/ups-terminals/" + terminal.name).c_str());
  unlink((shared().root + "/dev/ups-terminals/" + terminal.name).c_str());
  closeIdleMasters();
}

void writeAttribute(const std::filesystem::path& aPath, const std::string& aText) {
  std::FILE* file = std::fopen(aPath.c_str(), "w");
  if (file == nullptr) throw std::runtime_error("cannot write the sysfs attribute " + aPath.string());
  std::fputs(aText.c_str(), file);
  std::fclose(file);
}

// Under the lock: the node's device in the testbed's sysfs, laid out as the kernel shows a hiddev node
// (/sys/class/usbmisc/<name> -> the node under its USB interface, whose parent USB device carries idVendor
// and idProduct), so that a client can read the vendor from <class link>/device/../idVendor; or takes it
// out again.
void showInSysfs(const Node& node, bool visible) {
  namespace fs = std::filesystem;
  const std::string& name = node.config.name;
  const fs::path sys = fs::path(shared().root) / "sys";
  const std::string usbDevice = "devices/ups-usb/" + name + "-usb";
  const std::string nodeDir = usbDevice + "/" + name + "-usb:1.0/usbmisc/" + name;
  const fs::path classLink = sys / "class/usbmisc" / name;
  std::error_code ignored;
  fs::remove(classLink, ignored);
  fs::remove_all(sys / usbDevice, ignored);
  if (!visible) return;
  auto writeId = [&](const char* attribute, int16_t id) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x\n", static_cast<unsigned>(id) & 0xFFFF);
    writeAttribute(sys / usbDevice / attribute, text);
  };
  fs::create_directories(sys / nodeDir);
  fs::create_directories(sys / "class/usbmisc");
  writeId("idVendor", node.config.vendor);
  writeId("idProduct", node.config.product);
  writeAttribute(sys / usbDevice / "busnum", std::to_string(node.busnum) + "\n");
  writeAttribute(sys / usbDevice / "devnum", std::to_string(node.devnum) + "\n");
  char interfaceNumber[8];
  std::snprintf(interfaceNumber, sizeof interfaceNumber, "%02x\n", kEmulatedInterface);
  writeAttribute(sys / usbDevice / (name + "-usb:1.0") / "bInterfaceNumber", interfaceNumber);
  fs::create_directory_symlink("../..", sys / nodeDir / "device");  // the interface
  fs::create_directory_symlink("../../" + nodeDir, classLink);
}

// Under the lock: shows the node in /dev/usb (a link to its terminal) and in sysfs, or hides it. With no
// node shown, /dev/usb itself goes, so that the emulated machine has no /dev/usb.
void show(const Node& node, bool visible) {
  const std::string dir = shared().root + "/dev/usb";
  const std::string path = shared().root + node.slot->devnode;
  if (visible) {
    mkdir(dir.c_str(), 0755);
    if (symlink(node.terminal.ptsPath.c_str(), path.c_str()) != 0)
      throw std::runtime_error("cannot show " + node.slot->devnode + ": " + strerror(errno));
  } else {
    unlink(path.c_str());
    rmdir(dir.c_str());  // fails, as it should, while other nodes are shown
  }
  showInSysfs(node, visible);
}

// The socket UPS_DESCRIPTOR_SOCKET in the testbed's folder, listening; -1 when it cannot be made (other
// processes' descriptors then share one queue per node).
int listenForDescriptors(const std::string& root) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = root + "/" UPS_DESCRIPTOR_SOCKET;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) return -1;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 128) != 0) {
    close(listener);
    return -1;
  }
  return listener;
}

}  // namespace

struct UpsEmulator::Impl {
  std::map<std::string, std::shared_ptr<Node>> nodes;  // by name, removed ones too: the latest device
  std::vector<std::shared_ptr<Node>> replaced;  // earlier devices of replugged names, gone for good
  std::thread timerThread;
  bool closing = false;
  static constexpr std::chrono::milliseconds kSweepPeriod{100};  // of the quarantined masters

  // The UPS's own reports on a timer (speakEvery), by node name, so that they go on over replugs. The
  // speaker thread waits on speakChanged under speakMutex alone, and takes the emulator's lock (never
  // both at once) only to send a report that is due.
  struct Speaker {
    std::chrono::milliseconds period;
    Batch report;
    Clock::time_point due;
  };
  std::mutex speakMutex;
  std::condition_variable speakChanged;
  std::map<std::string, Speaker> speakers;
  bool speakersClosing = false;
  std::thread speakerThread;

  void runSpeakers() {
    std::unique_lock<std::mutex> lock(speakMutex);
    while (!speakersClosing) {
      auto next = std::min_element(speakers.begin(), speakers.end(),
                                   [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
      if (next == speakers.end()) {
        speakChanged.wait(lock);
        continue;
      }
      const Clock::time_point now = Clock::now();
      if (now < next->second.due) {
        speakChanged.wait_until(lock, next->second.due);
        continue;
      }
      Speaker& speaker = next->second;
      speaker.due += speaker.period;
      if (speaker.due <= now) speaker.due = now + speaker.period;  // late by a period: not made up for
      const std::string name = next->first;
      Batch report = speaker.report;
      lock.unlock();
      {
        std::lock_guard<std::mutex> emulatorLock(shared().mutex);
        speak(byKey(name), report, 1);
      }
      lock.lock();
    }
  }

  // Under the lock: the UPS sends `count` reports of its own now, unless its device is gone.
  static void speak(Node& node, const Batch& report, int count) {
    if (node.gone()) return;
    node.counts->spoken += static_cast<size_t>(count);
    node.enqueue(std::vector<Batch>(static_cast<size_t>(count), report));
  }

  // Delivers delayed answers when they are due.
  void runTimers() {
    Shared& s = shared();
    std::unique_lock<std::mutex> lock(s.mutex);
    Clock::time_point lastSweep = Clock::now();
    while (!closing) {
      // A terminal given back while a client was still finishing its close goes once that close is done.
      if (!s.quarantined.empty() && Clock::now() - lastSweep >= kSweepPeriod) {
        closeIdleMasters();
        lastSweep = Clock::now();
      }
      const Clock::time_point sweep = lastSweep + kSweepPeriod;
      if (s.timers.empty()) {
        if (s.quarantined.empty())
          s.changed.wait(lock);
        else
          s.changed.wait_until(lock, sweep);
        continue;
      }
      auto due = s.timers.begin();
      if (Clock::now() < due->first) {
        s.changed.wait_until(lock, s.quarantined.empty() ? due->first : std::min(due->first, sweep));
        continue;
      }
      auto entry = std::move(due->second);
      s.timers.erase(due);
      if (!entry.first->gone()) entry.first->enqueue(std::move(entry.second));
    }
  }

  // Under the lock: the plug()ged device of that name, or else the device shown now at that node, or else
  // the addNode() node of that name (removed).
  Node& node(const std::string& name) const {
    auto it = nodes.find(name);
    if (it != nodes.end() && it->second->numbered) return *it->second;
    for (const auto& entry : nodes)
      if (!entry.second->removed && entry.second->config.name == name) return *entry.second;
    return byKey(name);
  }
  Node& byKey(const std::string& key) const {
    auto it = nodes.find(key);
    if (it == nodes.end()) throw std::invalid_argument("no emulated node " + key);
    return *it->second;
  }

  // The minor that a node name takes (hiddev3: 3, lp0: 0, cdc-wdm1: 1), or -1 for a name that is not a
  // class driver's name followed by its number (hiddev0.old, hiddev01).
  static int minorOf(const std::string& name) {
    const size_t digits = name.find_first_of("0123456789");
    if (digits == 0 || digits == std::string::npos ||
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") != digits)
      return -1;
    const std::string number = name.substr(digits);
    if (number.size() > 3 || number.find_first_not_of("0123456789") != std::string::npos ||
        (number.size() > 1 && number[0] == '0'))
      return -1;
    const int minor = std::stoi(number);
    return minor < kMinors ? minor : -1;
  }
  static constexpr int kMinors = 256;  // the USB class drivers' range (MAX_USB_MINORS)

  // Under the lock: the device shown now whose node has that minor, or null.
  const Node* holderOf(int minor) const {
    if (minor < 0) return nullptr;
    for (const auto& entry : nodes)
      if (!entry.second->removed && minorOf(entry.second->config.name) == minor) return entry.second.get();
    return nullptr;
  }

  // Under the lock: the node name the kernel would give a new device of this kind now, as usb_register_dev
  // does with dynamic minors: the lowest minor no node shown has.
  std::string lowestFreeName(NodeKind kind) const {
    for (int minor = 0; minor < kMinors; ++minor)
      if (holderOf(minor) == nullptr) return (kind == NodeKind::Printer ? "lp" : "hiddev") + std::to_string(minor);
    throw std::runtime_error("no free minor: every one of the " + std::to_string(kMinors) + " is taken");
  }

  // Under the lock: shows a new device of the slot's name in /dev/usb and sysfs; new opens reach it.
  std::shared_ptr<Node> plugIn(Slot& slot, const NodeConfig& config, std::shared_ptr<Counts> counts,
                               const std::string& key, bool numbered) {
    auto node = std::make_shared<Node>();
    node->slot = &slot;
    node->terminal = newTerminal();
    node->config = config;
    node->key = key;
    node->numbered = numbered;
    node->counts = std::move(counts);
    if (config.mode) fchmod(node->terminal.ownSlave, static_cast<mode_t>(*config.mode));
    node->devnum = shared().nextDevnum;
    shared().nextDevnum = shared().nextDevnum >= kMaxDevnum ? 2 : shared().nextDevnum + 1;
    show(*node, true);
    slot.bound = node;
    if (faults().loaded()) faults().setOpenErrno(slot.devnode.c_str(), config.openErrno);
    nodes[key] = node;
    return node;
  }

  // Under the lock: the descriptors of this process open on any device of the name.
  int openNow(const std::string& name) const {
    const Node& latest = node(name);
    int count = openOn(latest);
    for (const auto& earlier : replaced)
      if (earlier->key == latest.key) count += openOn(*earlier);
    return count;
  }
  static int openOn(const Node& node) {
    if (!tracking()) return node.umockdevClients;
    return static_cast<int>(std::count_if(node.descriptors.begin(), node.descriptors.end(),
                                          [](const auto& descriptor) { return !descriptor->remote; }));
  }

  // Under the lock, at the emulator's end: the device goes; its descriptors answer as unplugged.
  static void retire(const std::shared_ptr<Node>& node) {
    const bool hadTerminal = node->terminal.master >= 0;
    node->retired = true;
    node->changed();  // waiting reads fail with EIO
    if (node->slot->bound == node) node->slot->bound = nullptr;
    if (!node->removed) show(*node, false);
    if (!hadTerminal) return;
    close(node->terminal.ownSlave);
    node->terminal.ownSlave = -1;
    // The kernel may finish the client's last close a moment later.
    pollfd p{node->terminal.master, 0, 0};
    poll(&p, 1, 20);
    giveBackTerminal(*node);
  }

  // Under the lock: the earlier devices of replugged names that nothing holds any more give their
  // terminal back and go, so that replugs do not add up.
  void dropIdleDevices() {
    replaced.erase(std::remove_if(replaced.begin(), replaced.end(),
                                  [](const std::shared_ptr<Node>& node) {
                                    if (!node->idle()) return false;
                                    giveBackTerminal(*node);
                                    return true;
                                  }),
                   replaced.end());
  }

  template <typename Pred>
  bool waitFor(std::chrono::milliseconds timeout, Pred done) const {
    std::unique_lock<std::mutex> lock(shared().mutex);
    return shared().changed.wait_for(lock, timeout, done);
  }
};

UpsEmulator::UpsEmulator() : impl_(std::make_unique<Impl>()) {
  Shared& s = shared();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.emulatorAlive) throw std::logic_error("only one UpsEmulator at a time");
    s.emulatorAlive = true;
    s.nextDevnum = 2;  // each emulator is a freshly booted machine: its first device is number 2
    if (!s.testbed) {
      s.testbed = umockdev_testbed_new();
      s.root = takeGString(umockdev_testbed_get_root_dir(s.testbed));
      // The emulated machine's /dev, there from the start as a machine's is: a watch on /dev (which the
      // fault preload sends to the testbed's) then sees /dev/usb come with the first node.
      mkdir((s.root + "/dev").c_str(), 0755);
      s.descriptorListener = listenForDescriptors(s.root);
    }
  }
  if (faults().loaded()) {
    faults().reset();
    faults().setDescriptorHooks(&kDescriptorHooks);
  }
  impl_->timerThread = std::thread([impl = impl_.get()] { impl->runTimers(); });
  impl_->speakerThread = std::thread([impl = impl_.get()] { impl->runSpeakers(); });
}

UpsEmulator::~UpsEmulator() {
  {
    std::lock_guard<std::mutex> lock(impl_->speakMutex);
    impl_->speakersClosing = true;
  }
  impl_->speakChanged.notify_all();
  impl_->speakerThread.join();
  Shared& s = shared();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    impl_->closing = true;
    s.timers.clear();
    for (auto& entry : impl_->nodes) Impl::retire(entry.second);
    for (auto& node : impl_->replaced) Impl::retire(node);
    closeIdleMasters();
    s.changed.notify_all();
  }
  impl_->timerThread.join();
  if (faults().loaded()) faults().reset();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.emulatorAlive = false;
}

void UpsEmulator::addNode(const NodeConfig& config) {
  if (config.openErrno) requireFaults("NodeConfig::openErrno");
  std::lock_guard<std::mutex> lock(shared().mutex);
  // One node per name and emulator keeps the counters of a removed node readable.
  if (impl_->nodes.count(config.name))
    throw std::runtime_error("node added before: " + config.name + " (replug() shows it again)");
  const int minor = Impl::minorOf(config.name);
  if (const Node* holder = minor >= 0 ? impl_->holderOf(minor) : nullptr)
    throw std::logic_error("minor " + std::to_string(minor) + " of " + config.name + " is " +
                           holder->config.name + "'s");
  impl_->plugIn(slotFor(config.name), config, std::make_shared<Counts>(), config.name, false);
}

std::string UpsEmulator::plug(const std::string& device, NodeConfig config) {
  if (config.openErrno) requireFaults("NodeConfig::openErrno");
  std::lock_guard<std::mutex> lock(shared().mutex);
  if (device.empty() || impl_->nodes.count(device)) throw std::runtime_error("device plugged before: " + device);
  config.name = impl_->lowestFreeName(config.kind);
  impl_->plugIn(slotFor(config.name), config, std::make_shared<Counts>(), device, true);
  return config.name;
}

std::string UpsEmulator::nodeOf(const std::string& device) const {
  std::lock_guard<std::mutex> lock(shared().mutex);
  const Node& node = impl_->node(device);
  return node.removed ? std::string() : node.config.name;
}

void UpsEmulator::unplugAndRemove(const std::string& device) {
  unplug(device);
  removeNode(device);
}

std::string UpsEmulator::replug(const std::string& name) {
  std::lock_guard<std::mutex> lock(shared().mutex);
  std::shared_ptr<Node> old = impl_->nodes.count(name) ? impl_->nodes[name] : nullptr;
  if (!old) throw std::invalid_argument("no emulated node " + name);
  if (!old->removed) throw std::logic_error("replug of " + name + ", which is shown (removeNode() it first)");
  NodeConfig config = old->config;
  if (old->numbered) {
    config.name = impl_->lowestFreeName(config.kind);
  } else if (const Node* holder = impl_->holderOf(Impl::minorOf(config.name))) {
    throw std::logic_error("replug of " + name + ", whose minor " + holder->config.name + " has now");
  }
  std::shared_ptr<Node> node = impl_->plugIn(slotFor(config.name), config, old->counts, old->key, old->numbered);
  node->autoAnswer = old->autoAnswer;
  node->autoAnswerDelay = old->autoAnswerDelay;
  impl_->replaced.push_back(std::move(old));
  impl_->dropIdleDevices();
  return config.name;
}

void UpsEmulator::setMode(const std::string& name, unsigned mode) {
  std::lock_guard<std::mutex> lock(shared().mutex);
  Node& node = impl_->node(name);
  if (node.removed || node.terminal.ownSlave < 0) throw std::logic_error("setMode of " + name + ", which is not shown");
  node.config.mode = mode;
  if (fchmod(node.terminal.ownSlave, static_cast<mode_t>(mode)) != 0)
    throw std::runtime_error("cannot change the mode of " + name + ": " + strerror(errno));
  // The node in /dev/usb is a link to the terminal: touched too, so that a watch on /dev/usb sees the
  // change (IN_ATTRIB), as it sees udev's chmod of a real node.
  const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  utimensat(AT_FDCWD, (shared().root + node.slot->devnode).c_str(), now, AT_SYMLINK_NOFOLLOW);
}

void UpsEmulator::admitOtherUsers() {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.otherUsersAdmitted = true;
  struct stat folder {};
  if (stat(s.root.c_str(), &folder) == 0) chmod(s.root.c_str(), (folder.st_mode & 07777) | 0111);
  chmod((s.root + "/" UPS_DESCRIPTOR_SOCKET).c_str(), 0777);
  for (const auto& slot : s.slots) chmod((s.root + "/ioctl" + slot.second->devnode).c_str(), 0777);
}

void UpsEmulator::removeNode(const std::string& name) {
  std::lock_guard<std::mutex> lock(shared().mutex);
  Node& node = impl_->node(name);
  if (node.removed) return;
  node.removed = true;
  node.changed();
  show(node, false);
  node.slot->bound = nullptr;
  if (faults().loaded()) faults().setOpenErrno(node.slot->devnode.c_str(), 0);
}

void UpsEmulator::scriptAnswer(const std::string& name, std::vector<Batch> batches, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(shared().mutex);
  impl_->node(name).scripted.push_back(ScriptedAnswer{ScriptedPart{delay, std::move(batches)}});
}

void UpsEmulator::scriptTimedAnswer(const std::string& name, std::vector<TimedBatch> parts) {
  ScriptedAnswer answer;
  for (TimedBatch& part : parts) answer.push_back(ScriptedPart{part.after, {std::move(part.batch)}});
  std::lock_guard<std::mutex> lock(shared().mutex);
  impl_->node(name).scripted.push_back(std::move(answer));
}

void UpsEmulator::setAutoAnswer(const std::string& name, std::function<std::vector<Batch>(const OutputReport&)> answer,
                                std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(shared().mutex);
  Node& node = impl_->node(name);
  node.autoAnswer = std::move(answer);
  node.autoAnswerDelay = delay;
}

void UpsEmulator::deliver(const std::string& name, Batch batch) {
  std::lock_guard<std::mutex> lock(shared().mutex);
  Node& node = impl_->node(name);
  if (node.gone()) return;  // a device that is gone sends nothing
  std::vector<Batch> batches;
  batches.push_back(std::move(batch));
  node.enqueue(std::move(batches));
}

void UpsEmulator::speakNow(const std::string& name, int count, Batch report) {
  if (count < 1) throw std::invalid_argument("a burst of " + std::to_string(count) + " reports");
  std::lock_guard<std::mutex> lock(shared().mutex);
  Impl::speak(impl_->node(name), report, count);
}

void UpsEmulator::speakEvery(const std::string& name, std::chrono::milliseconds period, Batch report) {
  if (period.count() < 0) throw std::invalid_argument("a negative period");
  std::string key;  // the speaker goes with the device over replugs, whatever node it comes back at
  {
    std::lock_guard<std::mutex> lock(shared().mutex);
    key = impl_->node(name).key;
  }
  {
    std::lock_guard<std::mutex> lock(impl_->speakMutex);
    if (period.count() == 0)
      impl_->speakers.erase(key);
    else
      impl_->speakers[key] = Impl::Speaker{period, std::move(report), Clock::now() + period};
  }
  impl_->speakChanged.notify_all();
}

void UpsEmulator::stopSpeaking(const std::string& name) { speakEvery(name, std::chrono::milliseconds(0)); }

size_t UpsEmulator::reportsSpoken(const std::string& name) const {
  std::lock_guard<std::mutex> lock(shared().mutex);
  return impl_->node(name).counts->spoken;
}

bool UpsEmulator::waitForReportsSpoken(const std::string& name, size_t count, std::chrono::milliseconds timeout) const {
  return impl_->waitFor(timeout, [&] { return impl_->node(name).counts->spoken >= count; });
}

void UpsEmulator::failReads(const std::string& name, int err, int count) {
  std::lock_guard<std::mutex> lock(shared().mutex);
  Node& node = impl_->node(name);
  node.failReadsErrno = err;
  node.failReadsLeft = count;
  node.changed();
}

void UpsEmulator::emptyReads(const std::string& name, int count) {
  std::lock_guard<std::mutex> lock(shared().mutex);
  Node& node = impl_->node(name);
  node.emptyReadsLeft = count;
  node.changed();
}

void UpsEmulator::holdReports(const std::string& name, std::chrono::milliseconds hold, int count) {
  requireFaults("holdReports");
  std::lock_guard<std::mutex> lock(shared().mutex);
  Node& node = impl_->node(name);
  node.hold = hold;
  node.holdReportsLeft = count;
}

bool UpsEmulator::waitForHeldReport(const std::string& name, std::chrono::milliseconds timeout) const {
  return impl_->waitFor(timeout, [&] { return impl_->node(name).heldReportsInCall > 0; });
}

int UpsEmulator::closesThatWaitedForAReport(const std::string& name) const {
  std::lock_guard<std::mutex> lock(shared().mutex);
  return impl_->node(name).counts->closesThatWaited;
}

int UpsEmulator::callsOnClosedDescriptors() const {
  requireFaults("callsOnClosedDescriptors");
  return faults().callsOnClosedDescriptors();
}

void UpsEmulator::failSelect(const std::string& name, int err, int count) {
  requireFaults("failSelect");
  std::lock_guard<std::mutex> lock(shared().mutex);
  faults().failSelect(impl_->node(name).terminal.ptsPath.c_str(), err, count);
}

void UpsEmulator::unplug(const std::string& name) {
  std::lock_guard<std::mutex> lock(shared().mutex);
  Node& node = impl_->node(name);
  node.unplugged = true;
  node.changed();
  if (faults().loaded()) faults().setOpenErrno(node.slot->devnode.c_str(), ENOENT);
}

std::vector<OutputReport> UpsEmulator::outputReports(const std::string& name) const {
  std::lock_guard<std::mutex> lock(shared().mutex);
  const auto& reports = impl_->node(name).counts->reports;
  return std::vector<OutputReport>(reports.begin(), reports.end());
}

size_t UpsEmulator::outputReportCount(const std::string& name) const {
  std::lock_guard<std::mutex> lock(shared().mutex);
  return impl_->node(name).counts->reportCount;
}

bool UpsEmulator::waitForOutputReports(const std::string& name, size_t count, std::chrono::milliseconds timeout) const {
  return impl_->waitFor(timeout, [&] { return impl_->node(name).counts->reportCount >= count; });
}

int UpsEmulator::openCount(const std::string& name) const {
  std::lock_guard<std::mutex> lock(shared().mutex);
  return impl_->openNow(name);
}

bool UpsEmulator::waitForOpenCount(const std::string& name, int count, std::chrono::milliseconds timeout) const {
  return impl_->waitFor(timeout, [&] { return impl_->openNow(name) == count; });
}

int UpsEmulator::totalOpens(const std::string& name) const {
  std::lock_guard<std::mutex> lock(shared().mutex);
  const Node& node = impl_->node(name);
  return tracking() ? node.counts->opens : node.counts->umockdevOpens;
}

size_t UpsEmulator::deliveries(const std::string& name) const {
  std::lock_guard<std::mutex> lock(shared().mutex);
  const Counts& counts = *impl_->node(name).counts;
  return counts.deliveries - counts.spoken;
}

bool UpsEmulator::waitForDeliveries(const std::string& name, size_t count, std::chrono::milliseconds timeout) const {
  return impl_->waitFor(timeout, [&] {
    const Counts& counts = *impl_->node(name).counts;
    return counts.deliveries - counts.spoken >= count;
  });
}

int UpsEmulator::ioctlCount(const std::string& name, unsigned long request) const {
  std::lock_guard<std::mutex> lock(shared().mutex);
  const auto& counts = impl_->node(name).counts->ioctls;
  auto it = counts.find(request);
  return it == counts.end() ? 0 : it->second;
}

int UpsEmulator::readCount(const std::string& name) const {
  std::lock_guard<std::mutex> lock(shared().mutex);
  return impl_->node(name).counts->reads;
}

bool UpsEmulator::waitForReads(const std::string& name, int count, std::chrono::milliseconds timeout) const {
  return impl_->waitFor(timeout, [&] { return impl_->node(name).counts->reads >= count; });
}

bool UpsEmulator::waitForHeldBack(const std::string& name, int count, std::chrono::milliseconds timeout) const {
  return impl_->waitFor(timeout, [&] { return impl_->node(name).counts->heldBack >= count; });
}

bool UpsEmulator::waitForPollers(const std::string& name, int count, std::chrono::milliseconds timeout) const {
  return impl_->waitFor(timeout, [&] { return impl_->node(name).counts->pollers >= count; });
}

size_t UpsEmulator::pendingBatches(const std::string& name) const {
  std::lock_guard<std::mutex> lock(shared().mutex);
  const Node& node = impl_->node(name);
  size_t count = node.sharedPending.batches();
  for (const auto& descriptor : node.descriptors) count += descriptor->pending.batches();
  return count;
}

}  // namespace ups
