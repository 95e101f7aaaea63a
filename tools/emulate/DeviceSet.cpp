/*
 * Turns device specifications and control command lines into operations on a shared set of
 * emulated devices. Each parsed DeviceSpec goes to DeviceSet::plug, which names the device, gives
 * it a node through the emulator and keeps its record for later lookup by name. The operations
 * lock mutex_ once at their start; find, unplugLocked and replugLocked expect the caller to hold
 * it already. A UPS is worked through its own UpsControl, other devices directly through the
 * emulator. runControlCommand maps one text line to these calls and turns their exceptions into
 * error replies.
 */
#include "DeviceSet.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace emulate {

// Without a colon, substr takes the whole text as the kind. So "ups" leaves the serial empty for
// plug to choose, "ups:A1" sets it to A1, and "ups:" is refused, as are "hid:x" and "lp:x", since
// only a UPS takes a serial here.
DeviceSpec parseDeviceSpec(const std::string& text) {
  DeviceSpec spec;
  const size_t colon = text.find(':');
  const std::string kind = text.substr(0, colon);
  if (kind == "ups") {
    spec.kind = DeviceSpec::Kind::Ups;
    if (colon != std::string::npos) {
      spec.serial = text.substr(colon + 1);
      if (spec.serial.empty()) throw std::invalid_argument("ups: needs a serial after the colon");
      if (spec.serial.size() > 256) throw std::invalid_argument("a serial has at most 256 bytes");
    }
    return spec;
  }
  if (colon == std::string::npos && (kind == "hid" || kind == "lp")) {
    spec.kind = kind == "hid" ? DeviceSpec::Kind::Hid : DeviceSpec::Kind::Printer;
    return spec;
  }
  throw std::invalid_argument("a device is ups, ups:SERIAL, hid or lp, not \"" + text.substr(0, 40) + "\"");
}

// An empty item is an error, not skipped: "ups,,hid", a trailing comma and an empty text all hand
// "" to parseDeviceSpec, which throws. A serial in a list cannot contain a comma.
std::vector<DeviceSpec> parseDeviceList(const std::string& text) {
  std::vector<DeviceSpec> list;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    list.push_back(parseDeviceSpec(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) return list;
    start = comma + 1;
  }
}

namespace {

// The mode bits of an emulated node as its users see them: those of the terminal that its link in the
// testbed (this process runs without umockdev's preload) leads to; 0 when that cannot be seen.
unsigned modeOf(const std::string& node) {
  const char* testbed = std::getenv("UMOCKDEV_DIR");
  struct stat status {};
  if (testbed == nullptr || stat((std::string(testbed) + "/dev/usb/" + node).c_str(), &status) != 0) return 0;
  // The mask drops the file type bits of st_mode and keeps the permission and special bits.
  return static_cast<unsigned>(status.st_mode & 07777);
}

}  // namespace

DeviceSet::DeviceSet(ups::UpsEmulator& emulator, UpsSettings settings)
    : emulator_(emulator), settings_(std::move(settings)) {}

std::pair<std::string, std::string> DeviceSet::plug(const DeviceSpec& spec, bool atStart) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Names count per kind, and unplugged devices stay in devices_, so a name is not given twice:
  // after ups1 and hid1, the next UPS is ups2 even if ups1 is unplugged.
  int ofKind = 1;
  for (const auto& device : devices_) ofKind += device->spec.kind == spec.kind;
  auto device = std::make_unique<Device>();
  device->spec = spec;
  device->atStart = atStart;
  switch (spec.kind) {
    case DeviceSpec::Kind::Ups: {
      device->name = "ups" + std::to_string(ofKind);
      std::string serial = spec.serial;
      if (serial.empty()) {
        char text[32];
        std::snprintf(text, sizeof text, "NORVIA-DEMO-%04d", ofKind);
        // The number is the device's place among all UPSes, including those with a given serial:
        // "ups:A1,ups" gives the second one NORVIA-DEMO-0002, not firstSerial.
        serial = ofKind == 1 ? settings_.firstSerial : text;
      }
      device->spec.serial = serial;
      device->config = ups::upsWithSerial(serial);
      device->config.mode = settings_.upsMode;
      break;
    }
    case DeviceSpec::Kind::Hid:
      device->name = "hid" + std::to_string(ofKind);
      device->config = ups::otherVendorHid();
      break;
    case DeviceSpec::Kind::Printer:
      device->name = "lp" + std::to_string(ofKind);
      device->config = ups::usbPrinter();
      break;
  }
  // The node and mode found here are the state that reset later returns to. The record joins
  // devices_ only at the end, so when the emulator throws here the list stays as it was.
  device->firstNode = emulator_.plug(device->name, device->config);
  device->firstMode = modeOf(device->firstNode);
  if (spec.kind == DeviceSpec::Kind::Ups) {
    std::vector<uint8_t> answerName;
    // Uses the serial stored in the record, which the switch has filled in by now; spec.serial may
    // still be empty.
    if (settings_.namedAnswers) answerName.assign(device->spec.serial.begin(), device->spec.serial.end());
    device->ups = std::make_unique<UpsControl>(emulator_, device->name, settings_.delay, settings_.silent,
                                               settings_.speakPeriod, settings_.quiet, std::move(answerName));
  }
  devices_.push_back(std::move(device));
  return {devices_.back()->name, devices_.back()->firstNode};
}

DeviceSet::Device& DeviceSet::find(const std::string& name) {
  // The cast is sound because this overload runs only on a non-const DeviceSet; it lets both
  // overloads share one search and one error text.
  return const_cast<Device&>(static_cast<const DeviceSet*>(this)->find(name));
}

const DeviceSet::Device& DeviceSet::find(const std::string& name) const {
  for (const auto& device : devices_)
    if (device->name == name) return *device;
  std::string names;
  for (const auto& device : devices_) names += (names.empty() ? "" : ", ") + device->name;
  throw std::invalid_argument("no device \"" + name.substr(0, 40) + "\" (the devices are " + names + ")");
}

// Throws when a device other than a UPS is unplugged already, so reset checks the node before
// calling this. The node is read before the removal because the message needs it.
void DeviceSet::unplugLocked(Device& device) {
  if (device.ups) return device.ups->unplug();
  const std::string node = emulator_.nodeOf(device.name);
  if (node.empty()) throw std::logic_error(device.name + " is unplugged already");
  emulator_.unplugAndRemove(device.name);
  if (!settings_.quiet) std::fprintf(stderr, "norvia-emulate: %s on /dev/usb/%s is unplugged\n", device.name.c_str(), node.c_str());
}

// Returns false, changing nothing, when a device other than a UPS still has a node.
bool DeviceSet::replugLocked(Device& device) {
  if (device.ups) return device.ups->replug();
  if (!emulator_.nodeOf(device.name).empty()) return false;
  const std::string node = emulator_.replug(device.name);
  if (!settings_.quiet) std::fprintf(stderr, "norvia-emulate: %s is plugged in again on /dev/usb/%s\n", device.name.c_str(), node.c_str());
  return true;
}

void DeviceSet::unplug(const std::string& device) {
  std::lock_guard<std::mutex> lock(mutex_);
  unplugLocked(find(device));
}

bool DeviceSet::replug(const std::string& device) {
  std::lock_guard<std::mutex> lock(mutex_);
  return replugLocked(find(device));
}

void DeviceSet::setMode(const std::string& device, unsigned mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  Device& found = find(device);
  emulator_.setMode(found.name, mode);
  // Set only once the emulator has taken the mode, so reset restores just the devices whose mode
  // was really changed.
  found.modeChanged = true;
}

std::string DeviceSet::node(const std::string& device) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return emulator_.nodeOf(find(device).name);
}

std::string DeviceSet::listing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text;
  for (const auto& device : devices_) {
    const std::string node = emulator_.nodeOf(device->name);
    text += (text.empty() ? "" : " ") + device->name + "=" + (node.empty() ? "unplugged" : node);
  }
  return text;
}

bool DeviceSet::isUps(const std::string& device) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return find(device).ups != nullptr;
}

// The lock covers the lookup only, not what the caller does with the result. The reference
// outlives it because each Device is held by pointer and is not erased, so a later plug does not
// move it.
UpsControl& DeviceSet::ups(const std::string& device) {
  std::lock_guard<std::mutex> lock(mutex_);
  Device& found = find(device);
  if (!found.ups) throw std::logic_error(found.name + " is not a UPS");
  return *found.ups;
}

// First in plugging order, whether or not it is plugged in at the moment.
UpsControl& DeviceSet::firstUps() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& device : devices_)
    if (device->ups) return *device->ups;
  throw std::logic_error("no UPS is emulated (see --devices); name a device with on DEVICE");
}

std::vector<std::string> DeviceSet::upsNames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  for (const auto& device : devices_)
    if (device->ups) names.push_back(device->name);
  return names;
}

std::string DeviceSet::describe(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Device& device = find(name);
  const std::string node = emulator_.nodeOf(device.name);
  char ids[64];
  // The masks keep four hex digits even for a negative value: -1 prints as 0xffff.
  std::snprintf(ids, sizeof ids, "vendor 0x%04x, product 0x%04x", static_cast<unsigned>(device.config.vendor) & 0xFFFF,
                static_cast<unsigned>(device.config.product) & 0xFFFF);
  const std::string where = " on /dev/usb/" + (node.empty() ? std::string("(unplugged)") : node) + ": " + ids;
  switch (device.spec.kind) {
    case DeviceSpec::Kind::Ups:
      return "emulated UPS" + where + ", serial " + device.spec.serial;
    case DeviceSpec::Kind::Hid:
      return "another vendor's HID device" + where + ", mode 0600";
    case DeviceSpec::Kind::Printer:
      break;
  }
  return "USB printer" + where;
}

// Devices plugged in later are unplugged but stay listed. A start device on a wrong node must
// leave it before any replug: if ups1 and ups2 began on hiddev0 and hiddev1 and ups2 now holds
// hiddev0, it is unplugged first, then ups1 and ups2 return in list order. One lock spans all
// passes, so no other DeviceSet operation sees a half-done reset.
void DeviceSet::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& device : devices_)
    if (!device->atStart && !emulator_.nodeOf(device->name).empty()) unplugLocked(*device);
  for (auto& device : devices_) {
    const std::string node = emulator_.nodeOf(device->name);
    if (device->atStart && !node.empty() && node != device->firstNode) unplugLocked(*device);
  }
  // The start's devices took the lowest numbers in this order, and those of the ones unplugged are the
  // lowest free ones now: each comes back at its own.
  for (auto& device : devices_)
    if (device->atStart) replugLocked(*device);
  for (auto& device : devices_) {
    // An unplugged device has no node to set, so its flag stays for a later reset.
    if (device->modeChanged && !emulator_.nodeOf(device->name).empty()) {
      emulator_.setMode(device->name, device->firstMode);
      device->modeChanged = false;
    }
    if (device->ups) device->ups->resetSettings();
  }
}

namespace {

// Splits at any whitespace, so a line of blanks counts as empty, and a serial with a space cannot
// be plugged: "plug ups:A B" is refused for having two arguments.
std::vector<std::string> wordsOf(const std::string& line) {
  std::istringstream stream(line);
  std::vector<std::string> result;
  for (std::string word; stream >> word;) result.push_back(word);
  return result;
}

}  // namespace

// A bare command goes to the first UPS, while "on DEVICE" picks a device by name. Replies begin
// with "ok" or "error" on the paths handled here.
std::string runControlCommand(DeviceSet& devices, const std::string& line) {
  std::vector<std::string> command = wordsOf(line);
  if (command.empty()) return std::string("error empty line; the commands are ") + kCommands;
  // Counts the words after the command at the time of the call, so it also fits once "on DEVICE"
  // has been erased.
  auto arguments = [&](size_t count) {
    if (command.size() != count + 1)
      throw std::invalid_argument(command[0] + " takes " + (count == 0 ? "no argument" : "one argument"));
  };
  try {
    if (command[0] == "devices") {
      arguments(0);
      return "ok " + devices.listing();
    }
    if (command[0] == "plug") {
      arguments(1);
      auto [name, node] = devices.plug(parseDeviceSpec(command[1]), false);
      return "ok " + name + " " + node;
    }
    if (command[0] == "reset") {
      arguments(0);
      devices.reset();
      return "ok reset";
    }
    // The mode of a node (an octal number of 0 to 0777), for any device: ups1's unless after on DEVICE.
    auto mode = [&](const std::string& device) {
      arguments(1);
      const std::string& text = command[1];
      char* end = nullptr;
      const unsigned long bits = std::strtoul(text.c_str(), &end, 8);
      // The digit check refuses signs and blanks, which strtoul would accept. "1777" passes the
      // length and digit checks but exceeds 0777; "00600" is too long.
      if (text.empty() || text.size() > 4 || text.find_first_not_of("01234567") != std::string::npos || *end != '\0' ||
          bits > 0777)
        throw std::invalid_argument("mode takes an octal number from 0 to 0777, not \"" + text.substr(0, 40) + "\"");
      devices.setMode(device, static_cast<unsigned>(bits));
      char reply[16];
      std::snprintf(reply, sizeof reply, "ok mode %04lo", bits);
      return std::string(reply);
    };
    if (command[0] == "mode") return mode(devices.firstUps().device());
    if (command[0] != "on") return runUpsCommand(devices.firstUps(), command);

    if (command.size() < 3) throw std::invalid_argument("on takes a device and a command, such as on ups2 unplug");
    // This must be a copy, because the erase below shifts the words. "on ups2 mode 0600" leaves
    // "mode 0600", and name is bound only after that.
    const std::string device = command[1];
    command.erase(command.begin(), command.begin() + 2);
    const std::string& name = command[0];
    if (name == "on" || name == "devices" || name == "plug" || name == "reset")
      throw std::invalid_argument(name + " is for every device, not after on DEVICE");
    if (name == "mode") return mode(device);
    // Throws for an unknown device, so the branches below deal with an existing HID device or
    // printer.
    if (devices.isUps(device)) return runUpsCommand(devices.ups(device), command);
    if (name == "unplug") {
      arguments(0);
      devices.unplug(device);
      return "ok unplugged";
    }
    if (name == "replug") {
      arguments(0);
      return devices.replug(device) ? "ok plugged in" : "ok plugged in already";
    }
    if (name == "node" || name == "status") {
      arguments(0);
      const std::string node = devices.node(device);
      if (name == "status") return node.empty() ? "ok unplugged" : "ok plugged";
      return "ok " + (node.empty() ? std::string("unplugged") : node);
    }
    throw std::invalid_argument(device + " is not a UPS: it takes unplug, replug, node, mode and status");
  } catch (const std::exception& error) {
    return std::string("error ") + error.what();
  }
}

}  // namespace emulate
