// The advertisement watcher over BlueZ's discovery. BlueZ reports devices, not advertisements:
// while the watcher is started, an InterfacesAdded of a Device1 under the adapter, or a
// PropertiesChanged that gives its RSSI, ServiceData or ManufacturerData a value, is one
// advertisement, whose local name and service UUIDs are the device's Name and UUIDs at that
// moment. A change of the cached Name or UUIDs alone is none, and so are an invalidated RSSI and
// the listing a new owner of org.bluez answers (a restarted bluetoothd's GetManagedObjects).
// Discovery itself is the context's DiscoverySession (discovery.hpp), which the watcher wants from
// its start to its stop.
#pragma once

#include "platform/bluez/context.hpp"

#include <map>

namespace palisor::ble_helper::ble::bluez {

// Whether a change of the cache is an advertisement of a device under `adapter_path`.
bool is_advertisement(const ObjectChange& change, std::string_view adapter_path);

class BluezWatcher final : public AdvertisementWatcher {
 public:
  explicit BluezWatcher(ContextPtr context) : context_(std::move(context)) {}
  ~BluezWatcher() override;
  Result<void> set_active_scanning() override { return {}; }
  Result<std::uint64_t> add_received(ReceivedHandler handler) override;
  Result<void> remove_received(std::uint64_t token) override;
  // Listens, then wants discovery: waits for bluetoothd's answer to SetDiscoveryFilter and
  // StartDiscovery unless the session is on already or its start follows an unanswered stop.
  Result<void> start() override;
  // Stops listening; StopDiscovery follows, not waited for (the session's next start waits for it).
  Result<void> stop() override;

 private:
  // Shared with the bus thread's listener, which may run once more after stop().
  struct Handlers {
    std::mutex mutex;
    std::map<std::uint64_t, std::shared_ptr<const ReceivedHandler>> by_token;
    std::uint64_t last_token = 0;
  };
  static void deliver(const ContextPtr& context, Handlers& handlers, const std::string& adapter, const ObjectChange& change);

  ContextPtr context_;
  std::string adapter_;
  std::shared_ptr<Handlers> handlers_ = std::make_shared<Handlers>();
  std::optional<std::uint64_t> listener_;
};

}  // namespace palisor::ble_helper::ble::bluez
