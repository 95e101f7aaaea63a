// emulate_client: a client of /dev/usb/hiddev0 for the emulator's self-tests to run as a child process
// under norvia-emulate, whose descriptors read through umockdev. It prints one line per step; the test
// checks them. A watchdog thread ends the program after 20 s, so that a read that waits wrongly fails the
// test instead of hanging it (a signal would not do: umockdev's preload blocks them in its calls).
//
//   emulate_client nonblocking   reads of non-blocking descriptors (by open flags and by F_SETFL)
//   emulate_client delays        three messages (at 0 ms, 100 ms, and when the first answer came) and
//                                when each answer arrived
//   emulate_client waitandgo     one message, a read that waits for its answer, then close and end at once
//   emulate_client commands      takes one command a line from standard input and answers each with one
//                                line, for a test that drives the emulator while the child runs:
//     open N | opennb N          open()s /dev/usb/hiddev0 (opennb: O_NONBLOCK) as descriptor N: "open 0"
//                                or "open -1 ENOENT"
//     send N BYTE                a message (HIDIOCSUSAGES, HIDIOCSREPORT): "send 0" or "send -1 ENODEV"
//     read N                     one read(): "read 24 values 10,11,12" or "read -1 EAGAIN"
//     poll N MS                  poll() for POLLIN: "poll 1" (POLLIN alone), "poll 1 revents ERR HUP" (a
//                                gone device's, with nothing queued), "poll 0" or "poll -1 EINTR"
//     devinfo N                  HIDIOCGDEVINFO: "devinfo 0 vendor 2860" or "devinfo -1 ENODEV"
//     close N                    "close 0"
//     exit                       "bye", and the program ends
//   emulate_client asuser UID PATH...
//                                drops root's privileges for user and group UID (no other groups), then
//                                for each PATH: "PATH stat mode 600 uid 0 open -1 EACCES" (its stat() and
//                                an open() for reading and writing, closed at once when it opened)
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <linux/hiddev.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point kStart = Clock::now();

long sinceStart() {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - kStart).count());
}

int sendMessage(int fd, int firstByte) {
  hiddev_usage_ref_multi multi{};
  multi.uref.report_type = HID_REPORT_TYPE_OUTPUT;
  multi.uref.report_id = 0x90;
  multi.num_values = 1;
  multi.values[0] = firstByte;
  if (ioctl(fd, HIDIOCSUSAGES, &multi) < 0) return -1;
  hiddev_report_info info{HID_REPORT_TYPE_OUTPUT, 0x90, 1};
  return ioctl(fd, HIDIOCSREPORT, &info);
}

// One read: "<bytes> first <value of record 0>" or "-1 <errno name>".
std::string readOnce(int fd) {
  hiddev_event events[64];
  ssize_t bytes = read(fd, events, sizeof events);
  if (bytes < 0) return "-1 " + std::string(errno == EAGAIN ? "EAGAIN" : strerrorname_np(errno));
  return std::to_string(bytes) + (bytes > 0 ? " first " + std::to_string(events[0].value) : "");
}

int nonblocking() {
  int fd = open("/dev/usb/hiddev0", O_RDWR | O_NONBLOCK);
  if (fd < 0) return std::printf("open: %s\n", strerror(errno)), 1;
  std::printf("O_NONBLOCK read, nothing there: %s\n", readOnce(fd).c_str());
  if (sendMessage(fd, 5) < 0) return std::printf("send: %s\n", strerror(errno)), 1;
  pollfd p{fd, POLLIN, 0};
  std::printf("poll: %d\n", poll(&p, 1, 5000));
  std::printf("O_NONBLOCK read, answer there: %s\n", readOnce(fd).c_str());
  std::printf("O_NONBLOCK read, answer taken: %s\n", readOnce(fd).c_str());

  int later = open("/dev/usb/hiddev0", O_RDWR);
  if (later < 0) return std::printf("open: %s\n", strerror(errno)), 1;
  fcntl(later, F_SETFL, fcntl(later, F_GETFL) | O_NONBLOCK);
  std::printf("F_SETFL O_NONBLOCK read, nothing there: %s\n", readOnce(later).c_str());
  close(later);
  close(fd);
  std::printf("done\n");
  return 0;
}

// One read: "<bytes> values <v0>,<v1>,..." or "-1 <errno name>".
std::string readValues(int fd) {
  hiddev_event events[64];
  ssize_t bytes = read(fd, events, sizeof events);
  if (bytes < 0) return "-1 " + std::string(errno == EAGAIN ? "EAGAIN" : strerrorname_np(errno));
  std::string text = std::to_string(bytes) + " values ";
  for (size_t i = 0; i < static_cast<size_t>(bytes) / sizeof(hiddev_event); ++i)
    text += (i ? "," : "") + std::to_string(events[i].value);
  return text;
}

std::string errnoName(int err) { return err == EAGAIN ? "EAGAIN" : strerrorname_np(err); }

std::string result(int answer) { return answer < 0 ? "-1 " + errnoName(errno) : std::to_string(answer); }

// The poll() events in `revents`, by name: "ERR HUP".
std::string pollEvents(short revents) {
  std::string names;
  for (auto [bit, name] : {std::pair{POLLIN, "IN"}, {POLLOUT, "OUT"}, {POLLERR, "ERR"}, {POLLHUP, "HUP"}})
    if (revents & bit) names += (names.empty() ? "" : " ") + std::string(name);
  return names;
}

int commands() {
  std::map<int, int> descriptors;  // the test's number -> the descriptor
  char line[256];
  while (std::fgets(line, sizeof line, stdin)) {
    char verb[16] = {};
    int n = -1, value = 0;
    int fields = std::sscanf(line, "%15s %d %d", verb, &n, &value);
    std::string command = verb;
    int fd = descriptors.count(n) ? descriptors[n] : -1;
    if (command == "exit") {
      std::printf("bye\n");
      return 0;
    } else if ((command == "open" || command == "opennb") && fields >= 2) {
      int opened = open("/dev/usb/hiddev0", O_RDWR | (command == "opennb" ? O_NONBLOCK : 0));
      if (opened >= 0) descriptors[n] = opened;
      std::printf("open %s\n", opened < 0 ? result(opened).c_str() : "0");
    } else if (command == "send" && fields == 3) {
      std::printf("send %s\n", result(sendMessage(fd, value)).c_str());
    } else if (command == "read" && fields >= 2) {
      std::printf("read %s\n", readValues(fd).c_str());
    } else if (command == "poll" && fields == 3) {
      pollfd p{fd, POLLIN, 0};
      int ready = poll(&p, 1, value);
      std::printf("poll %s\n", ready == 1 && p.revents != POLLIN ? ("1 revents " + pollEvents(p.revents)).c_str()
                                                                  : result(ready).c_str());
    } else if (command == "devinfo" && fields >= 2) {
      hiddev_devinfo info{};
      int answer = ioctl(fd, HIDIOCGDEVINFO, &info);
      std::printf("devinfo %s\n", answer < 0 ? result(answer).c_str()
                                               : ("0 vendor " + std::to_string(info.vendor)).c_str());
    } else if (command == "close" && fields >= 2) {
      descriptors.erase(n);
      std::printf("close %s\n", result(close(fd)).c_str());
    } else {
      std::printf("unknown command: %s", line);
    }
  }
  return 0;
}

int delays() {
  int fd = open("/dev/usb/hiddev0", O_RDWR);
  if (fd < 0) return std::printf("open: %s\n", strerror(errno)), 1;
  auto send = [&](int firstByte) {
    long at = sinceStart();
    if (sendMessage(fd, firstByte) < 0) std::printf("send: %s\n", strerror(errno));
    std::printf("sent %d at %ld\n", firstByte, at);
  };
  auto receive = [&] {
    std::string got = readOnce(fd);
    std::printf("answer %s at %ld\n", got.c_str(), sinceStart());
  };
  send(0xA1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the second message 100 ms after the first
  send(0xB2);
  receive();
  send(0xC3);  // after the first answer, before the second
  receive();
  receive();
  close(fd);
  std::printf("done\n");
  return 0;
}

int waitAndGo() {
  int fd = open("/dev/usb/hiddev0", O_RDWR);
  if (fd < 0) return std::printf("open: %s\n", strerror(errno)), 1;
  if (sendMessage(fd, 0xA1) < 0) return std::printf("send: %s\n", strerror(errno)), 1;
  std::printf("answer %s\n", readOnce(fd).c_str());
  close(fd);
  return 0;
}

int asUser(int argc, char** argv) {
  const uid_t user = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
  if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0)
    return std::printf("cannot become user %u: %s\n", static_cast<unsigned>(user), strerror(errno)), 1;
  for (int i = 3; i < argc; ++i) {
    struct stat node {};
    std::string line = std::string(argv[i]) + " stat ";
    if (stat(argv[i], &node) != 0) {
      line += result(-1);
    } else {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(node.st_mode & 07777));
      line += std::string("mode ") + mode + " uid " + std::to_string(node.st_uid);
    }
    int fd = open(argv[i], O_RDWR);
    line += " open " + (fd < 0 ? result(fd) : std::string("0"));
    if (fd >= 0) close(fd);
    std::printf("%s\n", line.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(20));
    std::printf("timed out\n");
    _exit(3);
  }).detach();
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "nonblocking") return nonblocking();
  if (mode == "delays") return delays();
  if (mode == "waitandgo") return waitAndGo();
  if (mode == "commands") return commands();
  if (mode == "asuser" && argc >= 4) return asUser(argc, argv);
  std::fprintf(stderr, "usage: emulate_client nonblocking|delays|waitandgo|commands | asuser UID PATH...\n");
  return 2;
}
