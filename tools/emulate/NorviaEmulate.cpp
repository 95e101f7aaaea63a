// norvia-emulate: runs a command with one emulated Norvia UPS at /dev/usb/hiddev0, or with the devices of
// --devices (UPSes, another vendor's HID device, a USB printer) at the nodes the kernel would number them.
//
//   norvia-emulate [options] -- COMMAND [ARG...]
//
// The command runs under umockdev's preload (which shows it the emulated node), the emulator's fault preload
// (non-blocking reads of the node answer at once, with EAGAIN when nothing is there) and the JDK's libjsig.so
// (signal chaining: GLib inside the preload installs a SIGPIPE disposition, which the JVM would otherwise
// report under -Xcheck:jni). By default the UPS answers every message with one row whose data byte i is
// message byte i while the message lasts, then i itself. When the command has ended, the number of output
// reports the UPS received and the last of them are listed on standard error.
//
// While the command runs, a control socket (a Unix stream socket, named to the command in the environment
// variable NORVIA_EMULATE_CONTROL) takes commands that change the UPS: unplug, replug, delay, silent,
// answer, the reports it sends by itself, its status, a reset to the defaults, and counts of the reports received and sent (UpsControl.h,
// ControlSocket.h). Exit status: the command's (128 + N when it ended by signal
// N); 125 for a usage error or when the emulator cannot start; 126 or 127 when the command cannot be run.
#include "ControlSocket.h"
#include "DeviceSet.h"
#include "UpsControl.h"
#include "UpsEmulator.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr int kUsageError = 125;
constexpr int kCannotExecute = 126;
constexpr int kNotFound = 127;

const char* const kUsage =
    "usage: norvia-emulate [options] -- COMMAND [ARG...]\n"
    "\n"
    "Runs COMMAND with one emulated Norvia UPS at /dev/usb/hiddev0 (vendor 0x0b2c, product 0x0001),\n"
    "or with the USB devices of --devices.\n"
    "The UPS answers every message with one row: data byte i is message byte i while the message\n"
    "lasts, then i itself.\n"
    "\n"
    "options:\n"
    "  --serial TEXT        the UPS's serial number (default NORVIA-DEMO-0001)\n"
    "  --devices LIST       the USB devices plugged in at the start, in this order, each at the node\n"
    "                       the kernel gives it: hiddevN or lpN with the lowest N that no node has\n"
    "                       (default ups). An item is ups (a UPS: the first has --serial, the Nth\n"
    "                       NORVIA-DEMO-000N), ups:SERIAL, hid (another vendor's HID device, vendor\n"
    "                       0x046d, a vendor-defined collection, no serial; root's, mode 0600) or lp\n"
    "                       (a USB printer, vendor 0x04b8: a non-HID node). Their names for the\n"
    "                       control commands: ups1, ups2, ... hid1, ... lp1, ... in order of kind.\n"
    "                       E.g. --devices hid,ups,ups:B: hid1 at hiddev0, ups1 at hiddev1, ups2 at\n"
    "                       hiddev2. The options below (but --serial) apply to every UPS; those of\n"
    "                       unplugging to ups1\n"
    "  --named-answers      every UPS's answer names it: after the message's bytes come the bytes of\n"
    "                       its serial (as many as fit), then i itself (01 02 to NORVIA-DEMO-0001:\n"
    "                       01 02 4e 4f 52 ... 31 12 13 ...); the default when --devices has two\n"
    "                       UPSes or more\n"
    "  --other-users        let processes of other users (COMMAND run as a service user through\n"
    "                       setpriv or su) reach the emulated machine: its folder, its sockets and\n"
    "                       the control socket become every user's, every UPS node gets mode 0666\n"
    "                       (another vendor's stays root's 0600, as before udev gave it a group)\n"
    "  --delay MS           answer each message MS milliseconds after it arrived (default 0),\n"
    "                       each on its own time however many answers are still due\n"
    "  --silent             answer no message\n"
    "  --speak-every MS     the UPS sends one report of its own (Battery System RemainingCapacity,\n"
    "                       100 %) every MS milliseconds (1 to 3600000), beside its answers, as a\n"
    "                       real one does on a timer\n"
    "  --unplug-after SEC   unplug the UPS SEC seconds after COMMAND started, as the control command\n"
    "                       unplug does: its node leaves /dev/usb (with 0, it is absent when COMMAND\n"
    "                       starts); replug brings it back\n"
    "  --unplug-after-reports N\n"
    "                       unplug the UPS, as --unplug-after does, once it has received N messages\n"
    "                       (1 or more): the first N-1 exchanges are answered in full, however slowly\n"
    "                       COMMAND starts\n"
    "  --quiet              print nothing of its own (no banner, no list of received reports)\n"
    "  --control PATH       make the control socket at PATH (default: in a new folder of its own\n"
    "                       under $TMPDIR); PATH must not exist\n"
    "  --help               this text\n"
    "\n"
    "Control: while COMMAND runs, a program changes the UPS through a Unix stream socket whose path\n"
    "is in COMMAND's environment variable NORVIA_EMULATE_CONTROL: one command per line, each answered\n"
    "with one line, \"ok ...\" once the change has taken effect, or \"error TEXT\". A UPS's commands\n"
    "go to ups1; \"on DEVICE COMMAND\" sends one to another device:\n"
    "  unplug               the UPS is unplugged: its open descriptors fail, its node goes\n"
    "  replug               an unplugged UPS is plugged in again, as a new device, at the lowest\n"
    "                       free node (the one it had, unless another device took that number)\n"
    "                       (\"ok plugged in\"); one that is plugged in stays (\"ok plugged in already\")\n"
    "  delay MS             answer each message MS milliseconds after it arrives, from now on\n"
    "  silent               answer no message from now on\n"
    "  answer               answer every message again\n"
    "  reports              \"ok N\": the number of output reports the UPS received\n"
    "  speak-every MS       send one report of its own every MS ms (1 to 3600000) from now on; 0 stops\n"
    "  speak-stop           send no report of its own from now on\n"
    "  speak N              send N reports of its own now, back to back (1 to 4096)\n"
    "  spoken               \"ok N\": the number of reports the UPS sent by itself\n"
    "  status               what the UPS is like now, e.g. \"ok plugged delay 0 answering speak-every 0\"\n"
    "                       (unplugged, silent; speak-every 0: it sends no report of its own)\n"
    "  reset                back to the defaults: plugged in (replugged if need be), delay 0,\n"
    "                       answering, no report of its own; the counts go on (\"ok reset\"). With\n"
    "                       --devices: the devices of the start at their first nodes again (one\n"
    "                       elsewhere is unplugged and plugged in again, a node's mode is its\n"
    "                       first one), those plugged since gone\n"
    "  node                 \"ok hiddev1\": the node of the UPS now (\"ok unplugged\")\n"
    "  mode OCTAL           the UPS's node gets these mode bits (0 to 0777), as udev changes a new\n"
    "                       node's: \"ok mode 0660\"; they stay over replugs\n"
    "  devices              every device and its node now, in the order they first came, e.g.\n"
    "                       \"ok hid1=hiddev0 ups1=hiddev1 ups2=unplugged\"\n"
    "  plug ITEM            plugs a new device (an item of --devices) in at the lowest free node:\n"
    "                       \"ok NAME NODE\", e.g. \"ok ups3 hiddev0\"\n"
    "  on DEVICE COMMAND    COMMAND for the device of that name: a UPS takes every command above\n"
    "                       but reset, devices and plug; another device unplug, replug, node, mode\n"
    "                       and status (\"ok plugged\" or \"ok unplugged\"). E.g. \"on hid1 unplug\"\n"
    "The socket and its folder are removed when norvia-emulate ends.\n"
    "\n"
    "Exit status: COMMAND's (128+N when it ended by signal N); 125 usage error or emulator failure;\n"
    "126 COMMAND cannot be run; 127 COMMAND not found.\n";

struct Options {
  std::string serial = "NORVIA-DEMO-0001";
  std::vector<emulate::DeviceSpec> devices{emulate::DeviceSpec{}};
  bool defaultDevices = true;
  bool namedAnswers = false;
  bool otherUsers = false;
  long delayMs = 0;
  bool silent = false;
  long unplugAfterSec = -1;
  long unplugAfterReports = 0;  // 0: not by a count of reports
  long speakEveryMs = 0;  // 0: the UPS sends no report of its own
  bool quiet = false;
  std::string controlPath;  // empty: a socket in a folder of its own
  std::vector<std::string> command;
};

struct UsageError {
  std::string text;
};

long number(const std::string& option, const char* text) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0)
    throw UsageError{option + " needs a whole number of 0 or more, not \"" + text + "\""};
  return value;
}

Options parse(int argc, char** argv) {
  Options options;
  int i = 1;
  auto value = [&](const std::string& option) -> const char* {
    if (i + 1 >= argc) throw UsageError{option + " needs a value"};
    return argv[++i];
  };
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--serial")
      options.serial = value(arg);
    else if (arg == "--devices") {
      try {
        options.devices = emulate::parseDeviceList(value(arg));
      } catch (const std::invalid_argument& error) {
        throw UsageError{std::string("--devices: ") + error.what()};
      }
      options.defaultDevices = false;
    }
    else if (arg == "--named-answers")
      options.namedAnswers = true;
    else if (arg == "--other-users")
      options.otherUsers = true;
    else if (arg == "--delay")
      options.delayMs = number(arg, value(arg));
    else if (arg == "--silent")
      options.silent = true;
    else if (arg == "--speak-every") {
      options.speakEveryMs = number(arg, value(arg));
      if (options.speakEveryMs < 1 || options.speakEveryMs > emulate::kMaxDelayMs)
        throw UsageError{"--speak-every needs a period of 1 to " + std::to_string(emulate::kMaxDelayMs) + " ms"};
    }
    else if (arg == "--unplug-after")
      options.unplugAfterSec = number(arg, value(arg));
    else if (arg == "--unplug-after-reports") {
      options.unplugAfterReports = number(arg, value(arg));
      if (options.unplugAfterReports < 1) throw UsageError{"--unplug-after-reports needs a count of 1 or more"};
    }
    else if (arg == "--quiet")
      options.quiet = true;
    else if (arg == "--control") {
      options.controlPath = value(arg);
      if (options.controlPath.empty()) throw UsageError{"--control needs a path"};
    }
    else if (arg == "--help" || arg == "-h")
      throw UsageError{};
    else
      throw UsageError{"unknown option \"" + arg + "\" (the command follows \"--\")"};
  }
  if (options.serial.size() > 256) throw UsageError{"a serial has at most 256 bytes"};
  int upses = 0;
  for (const emulate::DeviceSpec& device : options.devices) upses += device.kind == emulate::DeviceSpec::Kind::Ups;
  if (upses >= 2) options.namedAnswers = true;
  if (upses == 0 && (options.unplugAfterSec >= 0 || options.unplugAfterReports > 0))
    throw UsageError{"--unplug-after and --unplug-after-reports unplug ups1, but --devices has no UPS"};
  options.command.assign(argv + i, argv + argc);
  if (options.command.empty()) throw UsageError{"no command given after \"--\""};
  return options;
}

// The emulator's fault preload. An installed norvia-emulate finds it at its installed place relative to its
// own program file (NORVIA_EMULATE_FAULTS_FROM_PROGRAM, e.g. ../lib/<multiarch>/norvia-emulate/...), whatever
// the prefix; the one in a build tree uses the build's path.
std::string faultPreload() {
#ifdef NORVIA_EMULATE_FAULTS_FROM_PROGRAM
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw std::runtime_error("cannot find its own program file (/proc/self/exe): " + error.message());
  return (program.parent_path() / NORVIA_EMULATE_FAULTS_FROM_PROGRAM).lexically_normal().string();
#else
  return NORVIA_EMULATE_FAULTS;
#endif
}

// A preload that is missing would only make the dynamic loader print a warning and run the command without
// it: say so and stop instead.
std::string existingPreload(const std::string& path, const char* what) {
  if (!std::filesystem::exists(path)) throw std::runtime_error(std::string(what) + " " + path + " is missing");
  return path;
}

constexpr const char* kControlVariable = "NORVIA_EMULATE_CONTROL";

// The environment of this process (UMOCKDEV_DIR of the testbed included), with libjsig.so, the emulator's
// fault preload and umockdev's preload put in front of LD_PRELOAD, and the control socket's path in
// NORVIA_EMULATE_CONTROL. The fault preload, before umockdev's, answers the reads of a non-blocking
// descriptor at once (umockdev's own read would wait).
std::vector<std::string> childEnvironment(const std::string& controlPath) {
  std::string preload = "LD_PRELOAD=" + existingPreload(NORVIA_EMULATE_JSIG, "the Java runtime's libjsig.so") + ":" +
                        existingPreload(faultPreload(), "the emulator's fault preload") + ":libumockdev-preload.so.0";
  std::vector<std::string> variables;
  const std::string control = std::string(kControlVariable) + "=";
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (std::strncmp(*variable, "LD_PRELOAD=", 11) == 0) {
      if ((*variable)[11] != '\0') preload += std::string(":") + (*variable + 11);
    } else if (std::strncmp(*variable, control.c_str(), control.size()) != 0) {  // an outer one's goes
      variables.emplace_back(*variable);
    }
  }
  variables.push_back(preload);
  variables.push_back(control + controlPath);
  return variables;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& text : strings) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

std::string hex(const std::vector<int32_t>& values) {
  std::string text;
  for (int32_t value : values) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned>(value) & 0xFF);
    text += (text.empty() ? "" : " ") + std::string(byte);
  }
  return text;
}

// Unplugs the UPS after a while, or once it has received a number of reports, unless stopped first, as the
// control socket's unplug does.
class Unplugger {
 public:
  Unplugger(emulate::UpsControl& ups, std::chrono::seconds after)
      : thread_([this, &ups, after] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (stopped_.wait_for(lock, after, [this] { return stop_; })) return;
          lock.unlock();
          unplug(ups);
        }) {}
  Unplugger(emulate::UpsControl& ups, const ups::UpsEmulator& emulator, size_t reports)
      : thread_([this, &ups, &emulator, reports] {
          // Nothing here wakes the emulator's wait: it is waited for in slices, so that a stop waits one at most.
          while (!emulator.waitForOutputReports(ups.device(), reports, std::chrono::milliseconds(100))) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
          }
          unplug(ups);
        }) {}
  ~Unplugger() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    stopped_.notify_all();
    thread_.join();
  }

 private:
  static void unplug(emulate::UpsControl& ups) {
    try {
      ups.unplug();
    } catch (const std::logic_error&) {
      // unplugged already, through the control socket or the other option
    }
  }

  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::thread thread_;
};

// The command's process while it runs, for the handler that passes SIGTERM and SIGHUP on to it (so that
// this process stays to take the emulated UPS and the control socket down once the command has ended).
volatile sig_atomic_t commandPid = 0;
volatile sig_atomic_t signalBeforeStart = 0;

void passSignalOn(int signal) {
  if (commandPid > 0)
    kill(commandPid, signal);
  else
    signalBeforeStart = signal;
}

// Runs the command to its end; returns the exit status to pass on.
int runCommand(std::vector<std::string> command, const std::string& controlPath) {
  std::vector<std::string> environment = childEnvironment(controlPath);
  std::vector<char*> argv = pointers(command);
  std::vector<char*> envp = pointers(environment);

  // As system() does: a Ctrl-C or Ctrl-\ from the terminal reaches the command, and this process stays
  // to take the emulated UPS down once the command has ended.
  // A SIGTERM or SIGHUP (a test runner's timeout, a closed terminal) is passed on to the command.
  struct sigaction ignore {}, passOn{}, oldInt{}, oldQuit{}, oldTerm{}, oldHup{};
  ignore.sa_handler = SIG_IGN;
  passOn.sa_handler = passSignalOn;
  sigemptyset(&passOn.sa_mask);
  passOn.sa_flags = SA_RESTART;
  sigaction(SIGINT, &ignore, &oldInt);
  sigaction(SIGQUIT, &ignore, &oldQuit);
  sigaction(SIGTERM, &passOn, &oldTerm);
  sigaction(SIGHUP, &passOn, &oldHup);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  std::fflush(stdout);
  std::fflush(stderr);
  pid_t child = 0;
  int error = posix_spawnp(&child, argv[0], nullptr, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  int result;
  if (error != 0) {
    std::fprintf(stderr, "norvia-emulate: cannot run %s: %s\n", argv[0], std::strerror(error));
    result = error == ENOENT ? kNotFound : kCannotExecute;
  } else {
    commandPid = child;
    if (signalBeforeStart != 0) kill(child, signalBeforeStart);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    commandPid = 0;
    result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGQUIT, &oldQuit, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  sigaction(SIGHUP, &oldHup, nullptr);
  return result;
}

// A new folder of its own for the control socket, under $TMPDIR (or /tmp), mode 0700.
std::string makeControlFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/norvia-emulate.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot make a folder for the control socket (" + pattern + "): " + std::strerror(errno));
  return pattern;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = parse(argc, argv);
  } catch (const UsageError& error) {
    if (error.text.empty()) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::fprintf(stderr, "norvia-emulate: %s\n\n%s", error.text.c_str(), kUsage);
    return kUsageError;
  }

  // The emulator's testbed (a folder under $TMPDIR, named in UMOCKDEV_DIR once made) stays until the
  // process ends; this program removes it on its way out.
  std::string testbed;
  struct RemoveTestbed {
    const std::string& folder;
    ~RemoveTestbed() {
      std::error_code ignored;
      if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }
  } removeTestbed{testbed};
  // The control socket's own folder (none with --control), removed on the way out as well.
  std::string controlFolder;
  struct RemoveFolder {
    const std::string& folder;
    ~RemoveFolder() {
      if (!folder.empty()) rmdir(folder.c_str());
    }
  } removeControlFolder{controlFolder};
  try {
    ups::UpsEmulator emulator;
    if (const char* folder = std::getenv("UMOCKDEV_DIR")) testbed = folder;
    emulate::DeviceSet::UpsSettings settings;
    settings.delay = std::chrono::milliseconds(options.delayMs);
    settings.silent = options.silent;
    settings.speakPeriod = std::chrono::milliseconds(options.speakEveryMs);
    settings.namedAnswers = options.namedAnswers;
    settings.firstSerial = options.serial;
    settings.quiet = options.quiet;
    if (options.otherUsers) {
      emulator.admitOtherUsers();
      settings.upsMode = 0666;
    }
    emulate::DeviceSet devices(emulator, settings);
    std::vector<std::string> names;
    for (const emulate::DeviceSpec& spec : options.devices) names.push_back(devices.plug(spec, true).first);
    const std::vector<std::string> upses = devices.upsNames();
    std::string controlPath = options.controlPath;
    if (controlPath.empty()) {
      controlFolder = makeControlFolder();
      controlPath = controlFolder + "/control";
    }

    // Each device's own name, beside what it is, once there is more than the one UPS.
    auto named = [&](const std::string& name) { return options.defaultDevices ? std::string() : " (" + name + ")"; };
    if (!options.quiet) {
      for (const std::string& name : names)
        std::fprintf(stderr, "norvia-emulate: %s%s\n", devices.describe(name).c_str(), named(name).c_str());
    }
    int status;
    {
      emulate::ControlSocket control(
          controlPath, [&devices](const std::string& line) { return emulate::runControlCommand(devices, line); });
      if (options.otherUsers) {  // as the testbed's: the folder passable, the socket every user's
        if (!controlFolder.empty()) chmod(controlFolder.c_str(), 0711);
        chmod(controlPath.c_str(), 0666);
      }
      if (!options.quiet)
        std::fprintf(stderr, "norvia-emulate: control socket %s (%s)\n", controlPath.c_str(), kControlVariable);
      std::unique_ptr<Unplugger> timedUnplugger, countingUnplugger;
      if (!upses.empty()) {
        emulate::UpsControl& ups = devices.ups(upses.front());
        if (options.unplugAfterSec == 0)  // gone before the command starts
          ups.unplug();
        else if (options.unplugAfterSec > 0)
          timedUnplugger = std::make_unique<Unplugger>(ups, std::chrono::seconds(options.unplugAfterSec));
        if (options.unplugAfterReports > 0)
          countingUnplugger =
              std::make_unique<Unplugger>(ups, emulator, static_cast<size_t>(options.unplugAfterReports));
      }
      status = runCommand(options.command, controlPath);
    }

    if (!options.quiet) {
      for (const std::string& name : upses) {
        const std::string which = options.defaultDevices ? "" : " " + name;
        const size_t received = emulator.outputReportCount(name);
        std::vector<ups::OutputReport> reports = emulator.outputReports(name);
        std::fprintf(stderr, "norvia-emulate: the emulated UPS%s received %zu output report%s%s\n", which.c_str(),
                     received, received == 1 ? "" : "s",
                     received > reports.size() ? ("; the last " + std::to_string(reports.size()) + ":").c_str() : "");
        for (const ups::OutputReport& report : reports)
          std::fprintf(stderr, "  report type %u, ID 0x%02x: %s\n", report.reportType, report.reportId,
                       hex(report.values).c_str());
        if (const size_t spoken = emulator.reportsSpoken(name))
          std::fprintf(stderr, "norvia-emulate: the emulated UPS%s sent %zu report%s of its own\n", which.c_str(),
                       spoken, spoken == 1 ? "" : "s");
      }
    }
    return status;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "norvia-emulate: %s\n", error.what());
    return kUsageError;
  }
}
