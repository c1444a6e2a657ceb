// What every object of the BlueZ platform shares: the bus with its thread and object cache, the
// pairing agent, and the path of the adapter that the engine's adapter lookup chose.
#pragma once

#include "platform/bluez/bus.hpp"

#include <memory>
#include <mutex>
#include <string>

namespace palisor::ble_helper::ble::bluez {

class Agent;

inline constexpr const char* kAdapterInterface = "org.bluez.Adapter1";
inline constexpr const char* kDeviceInterface = "org.bluez.Device1";
inline constexpr const char* kServiceInterface = "org.bluez.GattService1";
inline constexpr const char* kCharacteristicInterface = "org.bluez.GattCharacteristic1";
// Bound of a BlueZ method call on the bus: longer than the helper's own 10-second wait, so that
// wait expires first and cancels.
inline constexpr std::chrono::milliseconds kCallBound{15000};

struct Context {
  std::shared_ptr<Bus> bus;
  std::shared_ptr<Agent> agent;

  std::string adapter_path() const {
    std::lock_guard lock(mutex);
    return adapter;
  }
  void set_adapter_path(std::string path) {
    std::lock_guard lock(mutex);
    adapter = std::move(path);
  }

 private:
  mutable std::mutex mutex;
  std::string adapter;
};
using ContextPtr = std::shared_ptr<Context>;

// "AA:BB:CC:DD:EE:FF" as a number, or nothing.
std::optional<std::uint64_t> parse_address(std::string_view text);

}  // namespace palisor::ble_helper::ble::bluez
