/*
 * Turns changes of BlueZ's cached Device1 objects into advertisements for the registered handlers.
 * start() has the discovery session begin and hooks a listener to the bus from inside it. The
 * listener passes each change to deliver(), which filters it through is_advertisement(), reads the
 * device's properties from the cache and calls the handlers. The handlers and their lock sit in a
 * shared block that the listener co-owns, so a late call does not depend on the watcher still
 * existing.
 */
#include "platform/bluez/watcher.hpp"

#include "platform/bluez/discovery.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace palisor::ble_helper::ble::bluez {
namespace {

class DeviceAdvertisement final : public Advertisement {
 public:
  explicit DeviceAdvertisement(Properties device) : device_(std::move(device)) {}
  Result<std::string> local_name() const override {
    if (auto name = as_string(device_, "Name")) return *name;
    return std::unexpected(PlatformError{ENODATA, "no advertised name"});
  }
  Result<std::vector<std::string>> service_uuids() const override {
    // A device without UUIDs yields an empty list, whereas a missing Name is an error.
    std::vector<std::string> uuids = as_strings(device_, "UUIDs").value_or(std::vector<std::string>{});
    for (auto& uuid : uuids) std::transform(uuid.begin(), uuid.end(), uuid.begin(), [](unsigned char c) { return std::tolower(c); });
    return uuids;
  }

 private:
  Properties device_;
};

class DeviceSeen final : public AdvertisementReceived {
 public:
  DeviceSeen(std::shared_ptr<const Advertisement> advertisement, std::optional<std::uint64_t> address)
      : advertisement_(std::move(advertisement)), address_(address) {}
  Result<std::shared_ptr<const Advertisement>> advertisement() const override { return advertisement_; }
  // A device whose address is missing or unreadable is still delivered; the handler meets the
  // error only when it asks for the address.
  Result<std::uint64_t> address() const override {
    if (address_) return *address_;
    return std::unexpected(PlatformError{EINVAL, "device without a readable address"});
  }

 private:
  std::shared_ptr<const Advertisement> advertisement_;
  std::optional<std::uint64_t> address_;
};

}  // namespace

bool is_advertisement(const ObjectChange& change, std::string_view adapter_path) {
  if (change.interface != kDeviceInterface) return false;
  // The '/' after the prefix keeps adapters apart: with /org/bluez/hci1, the path
  // /org/bluez/hci10/dev_X also starts with the prefix, but its next character is '0'.
  if (!change.path.starts_with(adapter_path) || change.path.size() <= adapter_path.size() ||
      change.path[adapter_path.size()] != '/') {
    return false;
  }
  // A listing (a new owner of org.bluez lists its objects) is what BlueZ holds, not a sighting.
  if (change.listed) return false;
  if (change.kind == ObjectChange::Kind::Added) return true;
  if (change.kind != ObjectChange::Kind::Changed) return false;
  // Only the names given a value: an invalidated RSSI is a device no longer heard.
  return std::any_of(change.properties.begin(), change.properties.end(), [](const std::string& name) {
    return name == "RSSI" || name == "ServiceData" || name == "ManufacturerData";
  });
}

BluezWatcher::~BluezWatcher() { (void)stop(); }

Result<std::uint64_t> BluezWatcher::add_received(ReceivedHandler handler) {
  std::lock_guard lock(handlers_->mutex);
  // Tokens count up from 1 and are not reused after a removal.
  handlers_->by_token.emplace(++handlers_->last_token, std::make_shared<const ReceivedHandler>(std::move(handler)));
  return handlers_->last_token;
}

// Does not wait for a delivery in progress: deliver() works on its own copy of the list, so a
// handler may still run after its removal.
Result<void> BluezWatcher::remove_received(std::uint64_t token) {
  std::lock_guard lock(handlers_->mutex);
  if (handlers_->by_token.erase(token) == 0) return std::unexpected(PlatformError{EINVAL, "no such advertisement handler"});
  return {};
}

Result<void> BluezWatcher::start() {
  if (listener_) return std::unexpected(PlatformError{EALREADY, "the watcher has started already"});
  adapter_ = context_->adapter_path();
  if (adapter_.empty()) return std::unexpected(PlatformError{ENODEV, "no Bluetooth adapter"});
  // The listener comes with the filter's answer, so what the bus read before it (a device another
  // client's discovery heard earlier) is no advertisement of this scan, and before StartDiscovery,
  // so the scan's first reports are heard. A start given up on listens to nothing.
  struct Listening {
    std::mutex mutex;
    std::optional<std::uint64_t> token;
    bool over = false;
  };
  auto listening = std::make_shared<Listening>();
  Result<void> started = context_->discovery->begin(
      adapter_, [listening, context = context_, handlers = handlers_, adapter = adapter_] {
        std::lock_guard lock(listening->mutex);
        if (listening->over) return;
        listening->token = context->bus->listen([context, handlers, adapter](const ObjectChange& change) {
          deliver(context, *handlers, adapter, change);
        });
      });
  {
    std::lock_guard lock(listening->mutex);
    // Under the same lock as the callback: either its token is already stored and is taken over
    // here, or it runs later, sees `over` and registers nothing.
    listening->over = true;
    listener_ = listening->token;
  }
  // When the start fails after the listener was hooked, it is unhooked and cleared; otherwise the
  // next start() would answer EALREADY.
  if (!started && listener_) {
    context_->bus->unlisten(*listener_);
    listener_.reset();
  }
  return started;
}

Result<void> BluezWatcher::stop() {
  if (!listener_) return {};
  context_->bus->unlisten(*listener_);
  listener_.reset();
  context_->discovery->end();
  return {};
}

void BluezWatcher::deliver(const ContextPtr& context, Handlers& handlers, const std::string& adapter,
                           const ObjectChange& change) {
  if (!is_advertisement(change, adapter)) return;
  // The change carries only property names, so the values come from the cache; a device removed in
  // the meantime gives no advertisement.
  std::optional<Properties> device = context->bus->objects().properties(change.path, kDeviceInterface);
  if (!device) return;
  std::optional<std::uint64_t> address;
  // Parsed before the next statement moves the properties away.
  if (auto text = as_string(*device, "Address")) address = parse_address(*text);
  DeviceSeen seen(std::make_shared<DeviceAdvertisement>(std::move(*device)), address);
  std::vector<std::shared_ptr<const ReceivedHandler>> now;
  {
    // Copied so that handlers run without the lock and may themselves add or remove handlers.
    std::lock_guard lock(handlers.mutex);
    for (const auto& [token, handler] : handlers.by_token) now.push_back(handler);
  }
  for (const auto& handler : now) (void)(*handler)(seen);
}

}  // namespace palisor::ble_helper::ble::bluez
