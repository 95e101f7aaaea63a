// emulated_ups_demo: one whole exchange with a Norvia UPS on a machine that has none.
//
// Puts one emulated UPS on /dev/usb/hiddev0 (vendor 0x0b2c, product 0x0001, serial NORVIA-DEMO-0001),
// then runs the probe (com.norvia.tools.Probe) in a child JVM with the unchanged libNorviaUsb.so under
// umockdev's preload, with the sample message 01 02 0a or the hex bytes given as arguments. The
// emulated UPS answers every message with one row: data byte i is message byte i while the message
// lasts, then i itself. Prints what the emulated UPS received and exits with the probe's status.
//
// usage: emulated_ups_demo [HEX_BYTE ...]
//
// The JVM, the library folder and the class path are those of the build (compiled in by CMake).
#include "UpsEmulator.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

extern char** environ;

namespace {

const char* const kSerial = "NORVIA-DEMO-0001";

// The row data that answers a message: message byte i while the message lasts, then i.
std::vector<ups::Batch> echoAnswer(const ups::OutputReport& report) {
  std::vector<uint8_t> data(63);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(i < report.values.size() ? report.values[i] : static_cast<int32_t>(i));
  return {ups::rowBatch(data)};
}

// The environment of this process (UMOCKDEV_DIR of the testbed included), with umockdev's preload
// added to LD_PRELOAD.
std::vector<std::string> childEnvironment() {
  std::string preload = "LD_PRELOAD=libumockdev-preload.so.0";
  std::vector<std::string> variables;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (std::strncmp(*variable, "LD_PRELOAD=", 11) == 0)
      preload += std::string(":") + (*variable + 11);
    else
      variables.emplace_back(*variable);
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

// Runs the probe with the message and returns its exit status.
int runProbe(const std::vector<std::string>& message) {
  std::vector<std::string> command{NORVIA_DEMO_JAVA, "-Xcheck:jni", "-Djava.library.path=" NORVIA_DEMO_LIBRARY_DIR,
                                   "-cp", NORVIA_DEMO_CLASSPATH, "com.norvia.tools.Probe"};
  command.insert(command.end(), message.begin(), message.end());
  std::vector<std::string> environment = childEnvironment();
  std::vector<char*> argv = pointers(command);
  std::vector<char*> envp = pointers(environment);

  std::fflush(stdout);
  pid_t child = 0;
  int error = posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), envp.data());
  if (error != 0) {
    std::fprintf(stderr, "emulated_ups_demo: cannot start %s: %s\n", argv[0], std::strerror(error));
    return 1;
  }
  int status = 0;
  if (waitpid(child, &status, 0) < 0) return 1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  std::fprintf(stderr, "emulated_ups_demo: the probe ended by signal %d\n", WTERMSIG(status));
  return 1;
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> message(argv + 1, argv + argc);
  if (message.empty()) message = {"01", "02", "0a"};
  try {
    ups::UpsEmulator emulator;
    ups::NodeConfig ups;
    ups.serialString = std::vector<uint8_t>(kSerial, kSerial + std::strlen(kSerial));
    emulator.addNode(ups);
    emulator.setAutoAnswer(ups.name, echoAnswer);

    std::string shown;
    for (const std::string& byte : message) shown += (shown.empty() ? "" : " ") + byte;
    std::printf("Emulated UPS on /dev/usb/%s: vendor 0x0b2c, product 0x0001, serial %s.\n", ups.name.c_str(),
                kSerial);
    std::printf("Running the probe with the message %s:\n\n", shown.c_str());
    int status = runProbe(message);

    std::vector<ups::OutputReport> reports = emulator.outputReports(ups.name);
    std::printf("\nThe emulated UPS received %zu output report%s.\n", reports.size(), reports.size() == 1 ? "" : "s");
    for (const ups::OutputReport& report : reports)
      std::printf("  report type %u, ID 0x%02x: %s\n", report.reportType, report.reportId, hex(report.values).c_str());
    std::printf("Probe exit status: %d\n", status);
    return status;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "emulated_ups_demo: %s\n", error.what());
    return 1;
  }
}
