// emulate_client: a client of /dev/usb/hiddev0 for the emulator's self-tests to run as a child process
// under norvia-emulate, whose descriptors read through umockdev. It prints one line per step; the test
// checks them. A watchdog thread ends the program after 20 s, so that a read that waits wrongly fails the
// test instead of hanging it (a signal would not do: umockdev's preload blocks them in its calls).
//
//   emulate_client nonblocking   reads of non-blocking descriptors (by open flags and by F_SETFL)
//   emulate_client delays        three messages (at 0 ms, 100 ms, and when the first answer came) and
//                                when each answer arrived
#include <fcntl.h>
#include <linux/hiddev.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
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
  std::fprintf(stderr, "usage: emulate_client nonblocking|delays\n");
  return 2;
}
