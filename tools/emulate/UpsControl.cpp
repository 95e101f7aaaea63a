/*
 * Drives one emulated UPS from text commands. runUpsCommand() checks a command's words, calls
 * UpsControl and turns the outcome, exceptions included, into an "ok" or "error" reply. UpsControl
 * keeps the plug state, delay, silence and speaking period under its mutex and passes changes to
 * the UpsEmulator, which sends answers and timed reports from threads of its own. The mutex is not
 * recursive, so public methods lock it and then use applyAnswer() and the ...Locked() helpers,
 * which must not lock again.
 */
#include "UpsControl.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace emulate {
namespace {

// A word of a peer's line as a reply may quote it: printable ASCII only, at most 40 characters.
std::string quoted(const std::string& word) {
  std::string text;
  // The cast matters: isprint() is undefined for a negative char, which a byte above 127 can be.
  for (char c : word.substr(0, 40)) text += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
  return "\"" + text + (word.size() > 40 ? "...\"" : "\"");
}

// The one argument of `command` as a whole number from `min` to `max`; `what` names its unit.
long wholeNumber(const std::string& command, const std::string& text, long min, long max, const std::string& what) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text.c_str(), &end, 10);
  // strtol() alone would accept " 5", "+5" and "-5", hence the digit test; *end refuses "5ms", and
  // errno, cleared above, refuses a number too large for long.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || *end != '\0' || errno != 0 ||
      value < min || value > max)
    throw std::invalid_argument(command + " takes a whole number of " + what + " from " + std::to_string(min) +
                                " to " + std::to_string(max) + ", not " + quoted(text));
  return value;
}

}  // namespace

// Text for the error reply only: dispatch does not read it, so a new command needs its own branch
// as well. Some entries, such as reset and devices, have no branch in runUpsCommand().
const char* const kCommands =
    "unplug, replug, delay MS, silent, answer, reports, speak-every MS, speak-stop, speak N, spoken, status, reset, "
    "node, mode OCTAL, devices, plug ITEM, on DEVICE COMMAND";

UpsControl::UpsControl(ups::UpsEmulator& emulator, std::string device, std::chrono::milliseconds delay, bool silent,
                       std::chrono::milliseconds speakPeriod, bool quiet, std::vector<uint8_t> answerName)
    : emulator_(emulator), device_(std::move(device)), quiet_(quiet), answerName_(std::move(answerName)),
      delay_(delay), silent_(silent), speakPeriod_(speakPeriod) {
  std::lock_guard<std::mutex> lock(mutex_);
  applyAnswer();
  // speakPeriod_ is set already, so the emulator is called directly, without the message
  // speakEveryLocked() would print.
  if (speakPeriod.count() > 0) emulator_.speakEvery(device_, speakPeriod);
}

// Only messages arriving later are affected; answers already waiting keep their time. With a delay
// of 500 ms, a message at 0 is still answered at 500 even if the delay drops to 0 at 100.
void UpsControl::applyAnswer() {
  if (silent_)
    emulator_.setAutoAnswer(device_, nullptr);
  else
    // Each message's answer is due `delay_` after that message, however many are still waiting.
    emulator_.setAutoAnswer(
        device_,
        [name = answerName_](const ups::OutputReport& report) {
          // Runs later with the emulator's lock released; its own copy of the name spares it this
          // object and mutex_.
          return std::vector<ups::Batch>{ups::namedEchoRow(report, name)};
        },
        delay_);
}

void UpsControl::say(const std::string& text) const {
  if (!quiet_) std::fprintf(stderr, "norvia-emulate: %s\n", text.c_str());
}

// Answers still waiting out their delay are lost, even after a quick replug, because they belong
// to the old device.
void UpsControl::unplug() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ == State::Removed) throw std::logic_error("the UPS is unplugged already");
  // Read first: nodeOf() gives an empty string once the node is removed.
  const std::string node = emulator_.nodeOf(device_);
  emulator_.unplug(device_);
  // Needed for a later replug, which the emulator refuses for a node not removed.
  emulator_.removeNode(device_);
  state_ = State::Removed;
  say("the UPS on /dev/usb/" + node + " is unplugged; its node is gone");
}

bool UpsControl::replug() {
  std::lock_guard<std::mutex> lock(mutex_);
  return replugLocked();
}

bool UpsControl::replugLocked() {
  if (state_ == State::PluggedIn) return false;
  // The emulator carries the answer function, delay and speaking timer over, so nothing is applied
  // again here. If it throws, state_ stays Removed.
  const std::string node = emulator_.replug(device_);
  state_ = State::PluggedIn;
  say("the UPS on /dev/usb/" + node + " is plugged in again");
  return true;
}

void UpsControl::setDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Kept while silent too: the next setSilent(false) installs answers with this delay.
  delay_ = delay;
  applyAnswer();
  say("answers come " + std::to_string(delay.count()) + " ms after each message from now on");
}

void UpsControl::setSilent(bool silent) {
  std::lock_guard<std::mutex> lock(mutex_);
  silent_ = silent;
  applyAnswer();
  say(silent ? "the UPS answers no message from now on" : "the UPS answers every message from now on");
}

size_t UpsControl::outputReportCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return emulator_.outputReportCount(device_);
}

void UpsControl::speakEvery(std::chrono::milliseconds period) {
  std::lock_guard<std::mutex> lock(mutex_);
  speakEveryLocked(period);
}

void UpsControl::speakEveryLocked(std::chrono::milliseconds period) {
  // Comes first because it throws on a negative period, leaving speakPeriod_ as it was. The first
  // report is due one full period from now.
  emulator_.speakEvery(device_, period);
  speakPeriod_ = period;
  say(period.count() > 0 ? "the UPS sends a report of its own every " + std::to_string(period.count()) + " ms"
                         : "the UPS sends no report of its own from now on");
}

void UpsControl::speak(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The emulator silently drops reports of a gone device, so without this check the caller would
  // be told they were sent.
  if (state_ != State::PluggedIn) throw std::logic_error("the UPS is unplugged: it sends nothing");
  emulator_.speakNow(device_, count);
}

size_t UpsControl::reportsSpoken() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return emulator_.reportsSpoken(device_);
}

UpsControl::Status UpsControl::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {state_ == State::PluggedIn, delay_, silent_, speakPeriod_};
}

void UpsControl::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Before the settings, so that the closing message sees the UPS plugged in; if the replug
  // throws, the settings stay untouched.
  replugLocked();
  resetSettingsLocked();
}

void UpsControl::resetSettings() {
  std::lock_guard<std::mutex> lock(mutex_);
  resetSettingsLocked();
}

// Needs no mutex_: device_ is const and the emulator locks its own state.
std::string UpsControl::node() const { return emulator_.nodeOf(device_); }

void UpsControl::resetSettingsLocked() {
  if (delay_.count() != 0 || silent_) {
    delay_ = std::chrono::milliseconds(0);
    silent_ = false;
    applyAnswer();
  }
  if (speakPeriod_.count() != 0) speakEveryLocked(std::chrono::milliseconds(0));
  say(state_ == State::PluggedIn
          ? "the UPS is back to its defaults: plugged in, answering at once, sending no report of its own"
          : "the UPS is back to its defaults: answering at once, sending no report of its own");
}

std::string runUpsCommand(UpsControl& ups, const std::vector<std::string>& command) {
  // Outside the try: an empty command throws std::out_of_range to the caller instead of giving an
  // error reply.
  const std::string& name = command.at(0);
  auto arguments = [&](size_t count) {
    // The name counts as a word: "delay 5" has two, matching count 1. This must pass before
    // command[1] is read.
    if (command.size() != count + 1)
      throw std::invalid_argument(name + " takes " + (count == 0 ? "no argument" : "one argument"));
  };
  try {
    if (name == "unplug") {
      arguments(0);
      ups.unplug();
      return "ok unplugged";
    }
    if (name == "replug") {
      arguments(0);
      return ups.replug() ? "ok plugged in" : "ok plugged in already";
    }
    if (name == "delay") {
      arguments(1);
      long ms = wholeNumber(name, command[1], 0, kMaxDelayMs, "milliseconds");
      ups.setDelay(std::chrono::milliseconds(ms));
      return "ok delay " + std::to_string(ms);
    }
    if (name == "silent") {
      arguments(0);
      ups.setSilent(true);
      return "ok silent";
    }
    if (name == "answer") {
      arguments(0);
      ups.setSilent(false);
      return "ok answering";
    }
    if (name == "reports") {
      arguments(0);
      return "ok " + std::to_string(ups.outputReportCount());
    }
    if (name == "speak-every") {
      arguments(1);
      long ms = wholeNumber(name, command[1], 0, kMaxDelayMs, "milliseconds");
      ups.speakEvery(std::chrono::milliseconds(ms));
      return ms > 0 ? "ok speaking every " + std::to_string(ms) + " ms" : "ok not speaking";
    }
    if (name == "speak-stop") {
      arguments(0);
      ups.speakEvery(std::chrono::milliseconds(0));
      return "ok not speaking";
    }
    if (name == "speak") {
      arguments(1);
      // The emulator throws on a count below 1, and the upper limit of 4096 keeps the cast to int
      // lossless.
      long count = wholeNumber(name, command[1], 1, kMaxBurst, "reports");
      ups.speak(static_cast<int>(count));
      return "ok spoke " + std::to_string(count);
    }
    if (name == "spoken") {
      arguments(0);
      return "ok " + std::to_string(ups.reportsSpoken());
    }
    if (name == "status") {
      arguments(0);
      UpsControl::Status now = ups.status();
      // For example "ok plugged delay 250 answering speak-every 0".
      return std::string("ok ") + (now.pluggedIn ? "plugged" : "unplugged") + " delay " +
             std::to_string(now.delay.count()) + (now.silent ? " silent" : " answering") + " speak-every " +
             std::to_string(now.speakPeriod.count());
    }
    if (name == "node") {
      arguments(0);
      const std::string node = ups.node();
      return "ok " + (node.empty() ? std::string("unplugged") : node);
    }
    return "error unknown command " + quoted(name) + "; the commands are " + kCommands;
  } catch (const std::exception& error) {
    return std::string("error ") + error.what();
  }
}

}  // namespace emulate
