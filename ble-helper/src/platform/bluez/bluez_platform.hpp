// The Bluetooth platform over BlueZ 5 on the system bus (sd-bus): the adapter and its radio,
// discovery as the advertisement watcher, devices by id and address, pairing through
// the helper's own agent, and the phone's GATT objects. Every call is asynchronous with its own
// time-out; every handler runs on the one D-Bus event thread and only posts onward.
#pragma once

#include "platform/bluez/context.hpp"

namespace palisor::ble_helper::ble::bluez {

class BluezPlatform final : public Platform {
 public:
  // Connects to the system bus and starts the event thread; fails at once without a bus.
  // Whether org.bluez is there is learnt on the thread: without it the adapter lookup ends
  // without an adapter.
  static Result<std::unique_ptr<BluezPlatform>> open(WarningSink warn);
  ~BluezPlatform() override;

  Result<AsyncOpPtr<AdapterPtr>> default_adapter() override;
  Result<WatcherPtr> create_watcher() override;
  Result<AsyncOpPtr<DevicePtr>> device_from_address(std::uint64_t address) override;
  Result<AsyncOpPtr<DevicePtr>> device_from_id(const std::string& device_id) override;

 private:
  BluezPlatform(ContextPtr context, std::uint64_t mtu_listener) : context_(std::move(context)), mtu_listener_(mtu_listener) {}
  ContextPtr context_;
  std::uint64_t mtu_listener_;
};

}  // namespace palisor::ble_helper::ble::bluez
