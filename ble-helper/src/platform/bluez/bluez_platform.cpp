/*
 * Opens the system bus and builds the context that the adapter, watcher and device lookups below
 * share. The bus has to be in the context first, because the agent, the discovery session and the
 * MTU listener are all made from it. The destructor undoes that set-up.
 */
#include "platform/bluez/bluez_platform.hpp"

#include "platform/bluez/adapter.hpp"
#include "platform/bluez/agent.hpp"
#include "platform/bluez/device.hpp"
#include "platform/bluez/discovery.hpp"
#include "platform/bluez/watcher.hpp"

namespace palisor::ble_helper::ble::bluez {

Result<std::unique_ptr<BluezPlatform>> BluezPlatform::open(WarningSink warn) {
  Result<std::shared_ptr<Bus>> bus = Bus::open_system(std::move(warn));
  if (!bus) return std::unexpected(bus.error());
  auto context = std::make_shared<Context>();
  context->bus = std::move(*bus);
  context->agent = Agent::start(context->bus);
  context->discovery = DiscoverySession::open(context->bus);
  const std::uint64_t mtu_listener = follow_mtu(context);
  return std::unique_ptr<BluezPlatform>(new BluezPlatform(std::move(context), mtu_listener));
}

BluezPlatform::~BluezPlatform() {
  // The context is shared and can outlive the platform, in a watcher for instance, so its
  // listener, agent and discovery session are let go here rather than with the last reference.
  context_->bus->unlisten(mtu_listener_);
  context_->agent.reset();
  context_->discovery.reset();
}

Result<AsyncOpPtr<AdapterPtr>> BluezPlatform::default_adapter() { return find_default_adapter(context_); }

Result<WatcherPtr> BluezPlatform::create_watcher() { return WatcherPtr(std::make_shared<BluezWatcher>(context_)); }

Result<AsyncOpPtr<DevicePtr>> BluezPlatform::device_from_address(std::uint64_t address) {
  return find_device_by_address(context_, address);
}

Result<AsyncOpPtr<DevicePtr>> BluezPlatform::device_from_id(const std::string& device_id) {
  return find_device_by_id(context_, device_id);
}

}  // namespace palisor::ble_helper::ble::bluez
