// norvia-emulate: runs a command with one emulated Norvia UPS at /dev/usb/hiddev0.
//
//   norvia-emulate [options] -- COMMAND [ARG...]
//
// The command runs under umockdev's preload (which shows it the emulated node), the emulator's fault preload
// (non-blocking reads of the node answer at once, with EAGAIN when nothing is there) and the JDK's libjsig.so
// (signal chaining: GLib inside the preload installs a SIGPIPE disposition, which the JVM would otherwise
// report under -Xcheck:jni). By default the UPS answers every message with one row whose data byte i is
// message byte i while the message lasts, then i itself. When the command has ended, the output reports the
// UPS received are listed on standard error. Exit status: the command's (128 + N when it ended by signal
// N); 125 for a usage error or when the emulator cannot start; 126 or 127 when the command cannot be run.
#include "UpsEmulator.h"

#include <signal.h>
#include <spawn.h>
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
    "Runs COMMAND with one emulated Norvia UPS at /dev/usb/hiddev0 (vendor 0x0b2c, product 0x0001).\n"
    "The UPS answers every message with one row: data byte i is message byte i while the message\n"
    "lasts, then i itself.\n"
    "\n"
    "options:\n"
    "  --serial TEXT        the UPS's serial number (default NORVIA-DEMO-0001)\n"
    "  --delay MS           answer each message MS milliseconds after it arrived (default 0),\n"
    "                       each on its own time however many answers are still due\n"
    "  --silent             answer no message\n"
    "  --unplug-after SEC   unplug the UPS SEC seconds after COMMAND started\n"
    "  --quiet              print nothing of its own (no banner, no list of received reports)\n"
    "  --help               this text\n"
    "\n"
    "Exit status: COMMAND's (128+N when it ended by signal N); 125 usage error or emulator failure;\n"
    "126 COMMAND cannot be run; 127 COMMAND not found.\n";

struct Options {
  std::string serial = "NORVIA-DEMO-0001";
  long delayMs = 0;
  bool silent = false;
  long unplugAfterSec = -1;
  bool quiet = false;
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
    else if (arg == "--delay")
      options.delayMs = number(arg, value(arg));
    else if (arg == "--silent")
      options.silent = true;
    else if (arg == "--unplug-after")
      options.unplugAfterSec = number(arg, value(arg));
    else if (arg == "--quiet")
      options.quiet = true;
    else if (arg == "--help" || arg == "-h")
      throw UsageError{};
    else
      throw UsageError{"unknown option \"" + arg + "\" (the command follows \"--\")"};
  }
  if (options.serial.size() > 256) throw UsageError{"a serial has at most 256 bytes"};
  options.command.assign(argv + i, argv + argc);
  if (options.command.empty()) throw UsageError{"no command given after \"--\""};
  return options;
}

// The row data that answers a message: message byte i while the message lasts, then i.
ups::Batch echoRow(const ups::OutputReport& report) {
  std::vector<uint8_t> data(63);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(i < report.values.size() ? report.values[i] : static_cast<int32_t>(i));
  return ups::rowBatch(data);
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

// The environment of this process (UMOCKDEV_DIR of the testbed included), with libjsig.so, the emulator's
// fault preload and umockdev's preload put in front of LD_PRELOAD. The fault preload, before umockdev's,
// answers the reads of a non-blocking descriptor at once (umockdev's own read would wait).
std::vector<std::string> childEnvironment() {
  std::string preload = "LD_PRELOAD=" + existingPreload(NORVIA_EMULATE_JSIG, "the Java runtime's libjsig.so") + ":" +
                        existingPreload(faultPreload(), "the emulator's fault preload") + ":libumockdev-preload.so.0";
  std::vector<std::string> variables;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (std::strncmp(*variable, "LD_PRELOAD=", 11) == 0) {
      if ((*variable)[11] != '\0') preload += std::string(":") + (*variable + 11);
    } else {
      variables.emplace_back(*variable);
    }
  }
  variables.push_back(preload);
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

// Unplugs the node after a while unless stopped first.
class Unplugger {
 public:
  Unplugger(ups::UpsEmulator& emulator, std::string node, std::chrono::seconds after, bool quiet)
      : thread_([this, &emulator, node = std::move(node), after, quiet] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (stopped_.wait_for(lock, after, [this] { return stop_; })) return;
          emulator.unplug(node);
          if (!quiet) std::fprintf(stderr, "norvia-emulate: the UPS on /dev/usb/%s is unplugged\n", node.c_str());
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
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::thread thread_;
};

// Runs the command to its end; returns the exit status to pass on.
int runCommand(std::vector<std::string> command) {
  std::vector<std::string> environment = childEnvironment();
  std::vector<char*> argv = pointers(command);
  std::vector<char*> envp = pointers(environment);

  // As system() does: a Ctrl-C or Ctrl-\ from the terminal reaches the command, and this process stays
  // to take the emulated UPS down once the command has ended.
  struct sigaction ignore {}, oldInt{}, oldQuit{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &oldInt);
  sigaction(SIGQUIT, &ignore, &oldQuit);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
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
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGQUIT, &oldQuit, nullptr);
  return result;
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
  try {
    ups::UpsEmulator emulator;
    if (const char* folder = std::getenv("UMOCKDEV_DIR")) testbed = folder;
    ups::NodeConfig node;
    node.serialString = std::vector<uint8_t>(options.serial.begin(), options.serial.end());
    emulator.addNode(node);
    // Each message's answer is due `--delay` after that message, however many are still waiting.
    if (!options.silent)
      emulator.setAutoAnswer(
          node.name, [](const ups::OutputReport& report) { return std::vector<ups::Batch>{echoRow(report)}; },
          std::chrono::milliseconds(options.delayMs));

    if (!options.quiet) {
      std::fprintf(stderr, "norvia-emulate: emulated UPS on /dev/usb/%s: vendor 0x%04x, product 0x%04x, serial %s\n",
                   node.name.c_str(), static_cast<unsigned>(node.vendor) & 0xFFFF,
                   static_cast<unsigned>(node.product) & 0xFFFF, options.serial.c_str());
    }
    int status;
    {
      std::unique_ptr<Unplugger> unplugger;
      if (options.unplugAfterSec == 0) {  // gone before the command starts
        emulator.unplug(node.name);
        if (!options.quiet) std::fprintf(stderr, "norvia-emulate: the UPS on /dev/usb/%s is unplugged\n", node.name.c_str());
      } else if (options.unplugAfterSec > 0)
        unplugger = std::make_unique<Unplugger>(emulator, node.name, std::chrono::seconds(options.unplugAfterSec),
                                                options.quiet);
      status = runCommand(options.command);
    }

    if (!options.quiet) {
      std::vector<ups::OutputReport> reports = emulator.outputReports(node.name);
      std::fprintf(stderr, "norvia-emulate: the emulated UPS received %zu output report%s\n", reports.size(),
                   reports.size() == 1 ? "" : "s");
      for (const ups::OutputReport& report : reports)
        std::fprintf(stderr, "  report type %u, ID 0x%02x: %s\n", report.reportType, report.reportId,
                     hex(report.values).c_str());
    }
    return status;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "norvia-emulate: %s\n", error.what());
    return kUsageError;
  }
}
