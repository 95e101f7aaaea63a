// The emulated UPS as norvia-emulate's options and its control channel change it while the command runs:
// plugged in or not, answering or silent, how late its answers come, and the reports it sends by itself.
// Safe to use from any thread (the
// unplug timer of --unplug-after and the control socket's thread).
#pragma once

#include "UpsEmulator.h"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace emulate {

class UpsControl {
 public:
  // Starts answering (unless silent) on the device (a node name, or the name plug() gave it), which the
  // emulator has already: with ups::echoRow(), or with ups::namedEchoRow() when `answerName` is not empty.
  // With a period above 0 the UPS speaks from the start (see speakEvery()).
  UpsControl(ups::UpsEmulator& emulator, std::string device, std::chrono::milliseconds delay, bool silent,
             std::chrono::milliseconds speakPeriod, bool quiet, std::vector<uint8_t> answerName = {});

  // The device is gone as at a real USB unplug: descriptors still open fail, and the node leaves /dev/usb
  // (new opens fail with ENOENT). Throws std::logic_error when the UPS is unplugged already.
  void unplug();
  // An unplugged UPS is plugged in again: its node is back in /dev/usb as a new device, answering as it
  // did (the same delay, or silence), at the lowest free node for a device that plug() made. A UPS that is plugged in stays as it is: returns false then, true
  // after a replug.
  bool replug();
  // Answers every message `delay` after it arrives, from now on.
  void setDelay(std::chrono::milliseconds delay);
  // Stops (true) or resumes (false) answering.
  void setSilent(bool silent);
  // The output reports the UPS received since norvia-emulate started, before and after replugs.
  size_t outputReportCount() const;
  // The UPS sends one report of its own (ups::ownReport()) every `period` from now on, beside its answers,
  // also after a replug (not while unplugged); 0 stops it.
  void speakEvery(std::chrono::milliseconds period);
  // The UPS sends `count` reports of its own now, back to back. Throws std::logic_error when it is unplugged.
  void speak(int count);
  // The reports the UPS sent by itself since norvia-emulate started.
  size_t reportsSpoken() const;

  // What the UPS is like now: what the commands above set.
  struct Status {
    bool pluggedIn;
    std::chrono::milliseconds delay;
    bool silent;
    std::chrono::milliseconds speakPeriod;  // 0: it sends no report of its own
  };
  Status status() const;
  // Back to the defaults of a norvia-emulate without options: plugged in (a replug when unplugged),
  // answering at once, sending no report of its own. The counts of reports go on.
  void reset();
  // The same, but plugged in or not as it is.
  void resetSettings();
  // The node the UPS is at now ("hiddev0"); empty while it is unplugged.
  std::string node() const;

  // The emulator's name of the device, for its members.
  const std::string& device() const { return device_; }

 private:
  enum class State { PluggedIn, Removed };
  void applyAnswer();  // under mutex_
  bool replugLocked();  // under mutex_
  void speakEveryLocked(std::chrono::milliseconds period);  // under mutex_
  void resetSettingsLocked();  // under mutex_
  void say(const std::string& text) const;

  ups::UpsEmulator& emulator_;
  const std::string device_;
  const bool quiet_;
  const std::vector<uint8_t> answerName_;
  mutable std::mutex mutex_;
  State state_ = State::PluggedIn;
  std::chrono::milliseconds delay_;
  bool silent_;
  std::chrono::milliseconds speakPeriod_;
};

// Runs one command of the control protocol on the UPS, given as its words (not empty), and returns the
// reply line (without its newline): "ok ..." once the change has taken effect, or "error TEXT". The whole
// protocol, with the commands about devices, is DeviceSet.h's runControlCommand().
std::string runUpsCommand(UpsControl& ups, const std::vector<std::string>& command);
// The commands of the protocol, as an error reply lists them.
extern const char* const kCommands;

// The longest delay the control channel takes, in milliseconds (one hour); also the longest period
// between reports of the UPS's own.
constexpr long kMaxDelayMs = 3600 * 1000;
// The longest burst of reports of the UPS's own that one command sends (twice the kernel's queue of a
// descriptor, which a longer one only overflows again).
constexpr long kMaxBurst = 4096;

}  // namespace emulate
