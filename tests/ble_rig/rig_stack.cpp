/*
 * Runs bluetoothd as a child process and talks to it over the system bus, giving tests a Bluetooth
 * stack they can restart and empty. Starting writes the config, spawns the daemon and polls until
 * both adapters report power; a failure ends up as text in failure_, so callers check ready()
 * first. The child's pid ties start and stop together: stop has to come before another start, or
 * the old pid is overwritten and that daemon is never reaped. Queries and cleanup open their own
 * bus connection and close it before returning.
 */
#include "rig_stack.hpp"

#include "rig_phone.hpp"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace palisor::testing::rig {
namespace {

constexpr const char* kConfig = "/tmp/rig/main.conf";

// Whether the adapter's Powered reads true.
bool powered(sd_bus* bus, const char* adapter) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // sd-bus stores a 'b' value as an int, so a C++ bool would be too small here.
  int on = 0;
  const int r = sd_bus_get_property_trivial(bus, "org.bluez", adapter, "org.bluez.Adapter1", "Powered", &error, 'b', &on);
  sd_bus_error_free(&error);
  // A failed read counts as unpowered, which lets start() poll before bluetoothd is on the bus.
  return r >= 0 && on;
}

sd_bus* system_bus() {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_address(bus, kSystemBus) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    // sd_bus_unref returns null, so this both frees the half-made connection and reports failure.
    return sd_bus_unref(bus);
  }
  return bus;
}

}  // namespace

bool inside_rig() { return std::getenv("RIG_OUT") != nullptr; }

RigStack& RigStack::get() {
  static RigStack stack;
  return stack;
}

RigStack::RigStack() { start(false); }

RigStack::~RigStack() { stop(); }

void RigStack::start(bool privacy) {
  failure_.clear();
  privacy_ = privacy;
  {
    // The inner scope closes, and so flushes, the file before bluetoothd is spawned to read it.
    std::ofstream config(kConfig, std::ios::trunc);
    config << "[General]\n";
    if (privacy) config << "Privacy = device\n";
    config << "[Policy]\nAutoEnable = true\n";
    // bluetoothd's own ATT bearers (EATT, 3 by default) unless RIG_GATT_CHANNELS names a count;
    // RIG_GATT_CHANNELS=1 is the single bearer of a stack without EATT.
    if (const char* channels = std::getenv("RIG_GATT_CHANNELS")) config << "[GATT]\nChannels = " << channels << "\n";
  }
  // Its log goes to the VM's console, with the rows' own output; RIG_BLUETOOTHD_DEBUG=1 adds its
  // debug lines.
  const bool debug = std::getenv("RIG_BLUETOOTHD_DEBUG") != nullptr;
  // Without debug the first nullptr already ends the list.
  const char* argv[] = {"/usr/sbin/bluetoothd", "-n", "-f", kConfig, debug ? "-d" : nullptr, nullptr};
  if (posix_spawn(&bluetoothd_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    failure_ = "cannot start bluetoothd";
    // Resets the pid so that stop() has nothing to signal.
    bluetoothd_ = -1;
    return;
  }
  sd_bus* bus = system_bus();
  if (bus == nullptr) {
    failure_ = "no system bus in the rig";
    return;
  }
  // A guard against a stack that never comes up, not a timing check.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(powered(bus, kDesktopAdapter) && powered(bus, kPhoneAdapter))) {
    if (std::chrono::steady_clock::now() > give_up) {
      failure_ = "bluetoothd did not power both controllers (hci0, hci1) within 60 s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  sd_bus_flush_close_unref(bus);
}

void RigStack::stop() {
  // kill() with -1 or 0 would signal many processes instead of one child.
  if (bluetoothd_ <= 0) return;
  ::kill(bluetoothd_, SIGTERM);
  int status = 0;
  ::waitpid(bluetoothd_, &status, 0);
  bluetoothd_ = -1;
}

void RigStack::restart(bool privacy) {
  stop();
  start(privacy);
}

void RigStack::forget_devices() {
  sd_bus* bus = system_bus();
  if (bus == nullptr) return;
  sd_bus_message* reply = nullptr;
  // Paths are copied out first, as those in the reply die with it.
  std::vector<std::pair<std::string, std::string>> devices;  // adapter, device
  if (sd_bus_call_method(bus, "org.bluez", "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr,
                         &reply, "") >= 0) {
    sd_bus_message_enter_container(reply, 'a', "{oa{sa{sv}}}");
    while (sd_bus_message_enter_container(reply, 'e', "oa{sa{sv}}") > 0) {
      const char* path = nullptr;
      sd_bus_message_read(reply, "o", &path);
      const std::string object = path;
      // The interfaces must be skipped, since a container can only be exited once fully read.
      sd_bus_message_skip(reply, "a{sa{sv}}");
      sd_bus_message_exit_container(reply);
      for (const char* adapter : {kDesktopAdapter, kPhoneAdapter}) {
        const std::string prefix = std::string(adapter) + "/dev_";
        // Keeps "<adapter>/dev_X" but drops "<adapter>/dev_X/service0001", a child object that
        // goes with its device.
        if (object.starts_with(prefix) && object.find('/', prefix.size()) == std::string::npos) {
          devices.emplace_back(adapter, object);
        }
      }
    }
    sd_bus_message_unref(reply);
  }
  for (const auto& [adapter, device] : devices) {
    sd_bus_call_method(bus, "org.bluez", adapter.c_str(), "org.bluez.Adapter1", "RemoveDevice", nullptr, nullptr, "o",
                       device.c_str());
  }
  sd_bus_flush_close_unref(bus);
}

std::string RigStack::phone_connected_on_desktop() {
  sd_bus* bus = system_bus();
  if (bus == nullptr) return "no system bus";
  std::string path = std::string(kDesktopAdapter) + "/dev_" + kPhoneAddress;
  // Only the last segment changes: 00:AA:01:01:00:01 becomes dev_00_AA_01_01_00_01.
  std::replace(path.begin() + static_cast<std::ptrdiff_t>(path.rfind("dev_")), path.end(), ':', '_');
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int connected = 0;
  const int r = sd_bus_get_property_trivial(bus, "org.bluez", path.c_str(), "org.bluez.Device1", "Connected", &error,
                                            'b', &connected);
  // Copies the error name before the error is freed; without a name, the negative errno supplies
  // the text.
  std::string answer = r >= 0 ? (connected ? "true" : "false")
                              : (error.name != nullptr ? std::string(error.name) : std::string(std::strerror(-r)));
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return answer;
}

}  // namespace palisor::testing::rig
