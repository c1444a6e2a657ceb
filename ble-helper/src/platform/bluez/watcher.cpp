#include "platform/bluez/watcher.hpp"

#include <algorithm>
#include <cerrno>
#include <future>

namespace palisor::ble_helper::ble::bluez {
namespace {

constexpr std::chrono::milliseconds kStartBound{10000};

class DeviceAdvertisement final : public Advertisement {
 public:
  explicit DeviceAdvertisement(Properties device) : device_(std::move(device)) {}
  Result<std::string> local_name() const override {
    if (auto name = as_string(device_, "Name")) return *name;
    return std::unexpected(PlatformError{ENODATA, "no advertised name"});
  }
  Result<std::vector<std::string>> service_uuids() const override {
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
  Result<std::uint64_t> address() const override {
    if (address_) return *address_;
    return std::unexpected(PlatformError{EINVAL, "device without a readable address"});
  }

 private:
  std::shared_ptr<const Advertisement> advertisement_;
  std::optional<std::uint64_t> address_;
};

// Runs one adapter call and waits for its answer on the calling thread (never the bus thread).
Result<void> call_and_wait(Bus& bus, const std::string& adapter, const char* member, Appender append) {
  auto answered = std::make_shared<std::promise<Result<void>>>();
  std::future<Result<void>> answer = answered->get_future();
  CallPtr call = bus.call(adapter, kAdapterInterface, member, std::move(append), kStartBound, [answered](const Reply& reply) {
    if (reply.error) answered->set_value(std::unexpected(bus_error(&*reply.error)));
    else answered->set_value(Result<void>{});
  });
  if (answer.wait_for(kStartBound + std::chrono::seconds(1)) != std::future_status::ready) {
    bus.cancel(call);
    return std::unexpected(PlatformError{ETIMEDOUT, std::string(member) + " timed out"});
  }
  return answer.get();
}

}  // namespace

bool is_advertisement(const ObjectChange& change, std::string_view adapter_path) {
  if (change.interface != kDeviceInterface) return false;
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
  handlers_->by_token.emplace(++handlers_->last_token, std::make_shared<const ReceivedHandler>(std::move(handler)));
  return handlers_->last_token;
}

Result<void> BluezWatcher::remove_received(std::uint64_t token) {
  std::lock_guard lock(handlers_->mutex);
  if (handlers_->by_token.erase(token) == 0) return std::unexpected(PlatformError{EINVAL, "no such advertisement handler"});
  return {};
}

Result<void> BluezWatcher::start() {
  if (listener_) return std::unexpected(PlatformError{EALREADY, "the watcher has started already"});
  adapter_ = context_->adapter_path();
  if (adapter_.empty()) return std::unexpected(PlatformError{ENODEV, "no Bluetooth adapter"});
  Bus& bus = *context_->bus;
  Result<void> filtered = call_and_wait(bus, adapter_, "SetDiscoveryFilter", [](sd_bus_message* m) {
    // No UUID list: a phone that advertises only its name must be heard too. The scan's own match
    // (the name or the service UUID) decides.
    return sd_bus_message_append(m, "a{sv}", 2, "Transport", "s", "le", "DuplicateData", "b", 1);
  });
  if (!filtered) return filtered;
  listener_ = bus.listen([context = context_, handlers = handlers_, adapter = adapter_](const ObjectChange& change) {
    deliver(context, *handlers, adapter, change);
  });
  Result<void> started = call_and_wait(bus, adapter_, "StartDiscovery", nullptr);
  if (!started) {
    bus.unlisten(*listener_);
    listener_.reset();
  }
  return started;
}

Result<void> BluezWatcher::stop() {
  if (!listener_) return {};
  context_->bus->unlisten(*listener_);
  listener_.reset();
  context_->bus->call(adapter_, kAdapterInterface, "StopDiscovery", nullptr, kStartBound, nullptr);
  return {};
}

void BluezWatcher::deliver(const ContextPtr& context, Handlers& handlers, const std::string& adapter,
                           const ObjectChange& change) {
  if (!is_advertisement(change, adapter)) return;
  std::optional<Properties> device = context->bus->objects().properties(change.path, kDeviceInterface);
  if (!device) return;
  std::optional<std::uint64_t> address;
  if (auto text = as_string(*device, "Address")) address = parse_address(*text);
  DeviceSeen seen(std::make_shared<DeviceAdvertisement>(std::move(*device)), address);
  std::vector<std::shared_ptr<const ReceivedHandler>> now;
  {
    std::lock_guard lock(handlers.mutex);
    for (const auto& [token, handler] : handlers.by_token) now.push_back(handler);
  }
  for (const auto& handler : now) (void)(*handler)(seen);
}

}  // namespace palisor::ble_helper::ble::bluez
