// What every object of the BlueZ platform shares: the bus with its thread and object cache, the
// pairing agent, the discovery session, the path of the adapter that the engine's adapter lookup
// chose, and the ATT MTU of each connected device as read after its services resolved. Any thread.
#pragma once

#include "platform/bluez/bus.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace palisor::ble_helper::ble::bluez {

class Agent;
class DiscoverySession;

// Bound of a BlueZ method call on the bus: longer than the helper's own 10-second wait, so that
// wait expires first and cancels.
inline constexpr std::chrono::milliseconds kCallBound{15000};

struct Context {
  std::shared_ptr<Bus> bus;
  std::shared_ptr<Agent> agent;
  std::shared_ptr<DiscoverySession> discovery;

  std::string adapter_path() const {
    std::lock_guard lock(mutex);
    return adapter;
  }
  void set_adapter_path(std::string path) {
    std::lock_guard lock(mutex);
    adapter = std::move(path);
  }

  // The MTU of the device's current connection (kept until the device disconnects or its services
  // are no longer resolved: the next connection reads its own).
  std::optional<std::uint16_t> mtu(const std::string& device) const {
    std::lock_guard lock(mutex);
    auto it = mtus.find(device);
    if (it == mtus.end()) return std::nullopt;
    return it->second;
  }
  void set_mtu(const std::string& device, std::uint16_t value) {
    std::lock_guard lock(mutex);
    mtus.insert_or_assign(device, value);
  }
  void forget_mtu(const std::string& device) {
    std::lock_guard lock(mutex);
    mtus.erase(device);
  }

 private:
  mutable std::mutex mutex;
  std::string adapter;
  std::map<std::string, std::uint16_t, std::less<>> mtus;
};
using ContextPtr = std::shared_ptr<Context>;

// "AA:BB:CC:DD:EE:FF" as a number, or nothing.
std::optional<std::uint64_t> parse_address(std::string_view text);

// Whether `path` is an object below `parent`: "<parent>/<name>", or deeper too when `deep`.
bool is_below(std::string_view path, std::string_view parent, bool deep = true);
// Whether two texts are equal but for the case of ASCII letters (UUIDs).
bool same_text(std::string_view a, std::string_view b);

}  // namespace palisor::ble_helper::ble::bluez
