// The USB devices that norvia-emulate puts on the emulated machine: its UPSes, and other devices that take
// hiddev or lp nodes from the same range of minors (another vendor's HID device, a USB printer). Each has
// a name of its kind and number (ups1, ups2, hid1, lp1), kept over its unplugs and replugs, and gets the
// node the kernel would give it at each plug-in: the lowest number that no node shown has (hiddevN and lpN
// counted together). Safe to use from any thread.
#pragma once

#include "UpsControl.h"
#include "UpsEmulator.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace emulate {

// One device as --devices and the control command plug name it: "ups" or "ups:SERIAL" (a UPS), "hid"
// (another vendor's HID device), "lp" (a USB printer).
struct DeviceSpec {
  enum class Kind { Ups, Hid, Printer } kind = Kind::Ups;
  std::string serial;  // a UPS's; empty: its default
};
// Throws std::invalid_argument, saying why, for a text that is none of those.
DeviceSpec parseDeviceSpec(const std::string& text);
// "ups,hid,ups:B" as the list of its items; throws as parseDeviceSpec() does, and for an empty list.
std::vector<DeviceSpec> parseDeviceList(const std::string& text);

class DeviceSet {
 public:
  // How a new UPS starts: its answers' delay and silence, its own reports, whether its answers name it
  // (ups::namedEchoRow() with its serial), and the serial of ups1.
  struct UpsSettings {
    std::chrono::milliseconds delay{0};
    bool silent = false;
    std::chrono::milliseconds speakPeriod{0};
    bool namedAnswers = false;
    std::string firstSerial = "NORVIA-DEMO-0001";
    bool quiet = false;
    std::optional<unsigned> upsMode;  // the mode of every UPS's node (NodeConfig::mode)
  };
  DeviceSet(ups::UpsEmulator& emulator, UpsSettings settings);
  DeviceSet(const DeviceSet&) = delete;
  DeviceSet& operator=(const DeviceSet&) = delete;

  // Plugs a new device in at the lowest free node: its name and that node, e.g. {"hid1", "hiddev0"}.
  // A UPS without a serial gets --serial's as ups1, NORVIA-DEMO-000N as upsN after. `atStart`: one of the
  // layout that reset() brings back.
  std::pair<std::string, std::string> plug(const DeviceSpec& spec, bool atStart);
  // Unplugs the device (its node goes). Throws std::logic_error when it is unplugged already, and
  // std::invalid_argument for a name that is no device's.
  void unplug(const std::string& device);
  // Plugs an unplugged device in again, at the lowest free node then: true; false when it is plugged in.
  bool replug(const std::string& device);
  // Changes the mode bits of the device's node, as udev does after the kernel made it (ups::UpsEmulator::
  // setMode()); it keeps them over replugs. Throws std::logic_error while it is unplugged.
  void setMode(const std::string& device, unsigned mode);
  // The node it is at now, such as "hiddev1"; empty while it is unplugged.
  std::string node(const std::string& device) const;
  // Every device in the order they were first plugged in, as "ups1=hiddev0 hid1=unplugged".
  std::string listing() const;
  bool isUps(const std::string& device) const;
  // The UPS of that name; throws std::invalid_argument when it is no device's, std::logic_error when it is
  // not a UPS's.
  UpsControl& ups(const std::string& device);
  // ups1 (the first UPS plugged in); throws std::logic_error when there is none.
  UpsControl& firstUps();
  // A line for standard error that says what the device is and where: "emulated UPS on /dev/usb/hiddev0:
  // vendor 0x0b2c, product 0x0001, serial NORVIA-DEMO-0001".
  std::string describe(const std::string& device) const;
  // The names of every UPS, in order.
  std::vector<std::string> upsNames() const;

  // Back to the layout at the start: devices plugged in since then are unplugged, those of the start are
  // plugged in at their first nodes (a device plugged in elsewhere is unplugged and plugged in again for
  // it, one at its own node stays as it is), and every UPS is back to answering at once, sending no
  // report of its own; a node whose mode setMode() changed has its first mode again. The counts go on.
  void reset();

 private:
  struct Device {
    std::string name;
    DeviceSpec spec;
    ups::NodeConfig config;
    bool atStart = false;
    std::string firstNode;
    unsigned firstMode = 0;     // its node's mode bits at its first plug-in
    bool modeChanged = false;   // by setMode() since
    std::unique_ptr<UpsControl> ups;  // a UPS's control; null for other devices
  };
  Device& find(const std::string& name);
  const Device& find(const std::string& name) const;
  void unplugLocked(Device& device);
  bool replugLocked(Device& device);

  ups::UpsEmulator& emulator_;
  const UpsSettings settings_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Device>> devices_;
};

// Runs one line of the control protocol and returns the reply line (without its newline): "ok ..." once the
// change has taken effect, or "error TEXT". A UPS's commands go to ups1 unless the line begins with
// "on DEVICE".
std::string runControlCommand(DeviceSet& devices, const std::string& line);

}  // namespace emulate
