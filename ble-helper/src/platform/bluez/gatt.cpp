/*
 * Answers GATT queries from the bus's object cache and turns notification and write requests into
 * D-Bus calls. Characteristic and descriptor queries return operations already completed, while
 * StartNotify and WriteValue complete theirs when the reply comes. Values take another path: a
 * change of Value in the cache reaches the characteristic's bus listener, which reads the bytes
 * back from the cache and hands them to the registered handlers. The shared Notify record ties
 * handlers, listener and subscription state together and can outlive the characteristic in queued
 * work. A caller has to add a handler and also subscribe, as neither does the other.
 */
#include "platform/bluez/gatt.hpp"

#include "platform/bluez/bus_op.hpp"
#include "platform/bluez/errors.hpp"

#include <algorithm>
#include <cerrno>

namespace palisor::ble_helper::ble::bluez {
namespace {

using ValueHandler = std::function<void(Result<std::vector<std::uint8_t>>)>;
// The largest attribute value: a longer notification is dropped (with a warning), never cut.
constexpr std::size_t kMaxValue = 512;

void warn_oversized(const Bus& bus, std::size_t size) {
  // The warning hook may be empty; the value is then dropped silently.
  if (bus.warn) {
    bus.warn("warning: dropping a GATT notification of " + std::to_string(size) + " bytes (the largest value is " +
             std::to_string(kMaxValue) + ")");
  }
}

bool has_flag(const Properties& characteristic, std::initializer_list<std::string_view> flags) {
  // A missing Flags property, or one that is not a list of strings, counts as no flags, so the
  // answer is false.
  const std::vector<std::string> present = as_strings(characteristic, "Flags").value_or(std::vector<std::string>{});
  return std::any_of(present.begin(), present.end(), [&flags](const std::string& flag) {
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
  });
}

// Whether the device is connected with this connection's services resolved: the GATT objects stay
// after a disconnect, so their presence says nothing about the link.
bool link_live(const Bus& bus, const std::string& device) {
  std::optional<Properties> props = bus.objects().properties(device, kDeviceInterface);
  // An unknown device, or either property missing or of another type, counts as no link.
  return props && as_bool(*props, "Connected").value_or(false) && as_bool(*props, "ServicesResolved").value_or(false);
}

// Stands for a CCCD that has no object path of its own: it keeps its characteristic's path to
// notice a removal, and the device's path to judge the encryption.
class BluezDescriptor final : public GattDescriptor {
 public:
  BluezDescriptor(ContextPtr context, std::string characteristic, std::string device)
      : context_(std::move(context)), characteristic_(std::move(characteristic)), device_(std::move(device)) {}
  Result<void> require_encryption() override {
    // Both objects are looked up afresh because either may have left the cache since the
    // descriptor was handed out. The lookup returns a copy, so the verdict below rests on one
    // snapshot of the device.
    std::optional<Properties> device = context_->bus->objects().properties(device_, kDeviceInterface);
    if (!device || !context_->bus->objects().properties(characteristic_, kCharacteristicInterface)) {
      return std::unexpected(PlatformError{ENODEV, "Bluetooth device removed"});
    }
    return encryption_confirmed(*device);
  }

 private:
  ContextPtr context_;
  std::string characteristic_;
  std::string device_;
};

}  // namespace

// The handlers of one characteristic; shared with the bus thread's listener of its Value.
struct BluezCharacteristic::Notify {
  explicit Notify(std::string characteristic) : path(std::move(characteristic)) {}

  const std::string path;
  std::mutex mutex;
  // Held by shared pointer so that a handler erased during a delivery stays alive until that
  // delivery has called it.
  std::map<std::uint64_t, std::shared_ptr<const ValueHandler>> handlers;
  // Incremented before use, so the first token is 1 and a removed handler's token is not given out
  // again.
  std::uint64_t last_token = 0;
  // Zero means that no bus listener was registered; the destructor then has nothing to unlisten.
  std::uint64_t listener = 0;
  bool notifying = false;  // StartNotify answered; bus thread

  // Copies the handler list under the mutex and calls the handlers after releasing it, so a
  // handler may add or remove handlers without deadlocking. Handlers run in token order, which is
  // the order they were added. One removed after the copy still receives this value.
  void deliver(const Result<std::vector<std::uint8_t>>& value) {
    std::vector<std::shared_ptr<const ValueHandler>> now;
    {
      std::lock_guard lock(mutex);
      for (const auto& [token, handler] : handlers) now.push_back(handler);
    }
    for (const auto& handler : now) (*handler)(value);
  }
};

Result<void> encryption_confirmed(const Properties& device) {
  // A property that is absent counts as false, so an incomplete device object is refused with
  // EACCES.
  const bool confirmed = as_bool(device, "Paired").value_or(false) && as_bool(device, "Bonded").value_or(false) &&
                         as_bool(device, "Connected").value_or(false) && as_bool(device, "ServicesResolved").value_or(false);
  if (!confirmed) {
    return std::unexpected(PlatformError{
        EACCES, "link encryption not confirmed: the device is not paired, bonded and connected with its services resolved"});
  }
  return {};
}

std::optional<std::uint16_t> service_handle(const std::string& path, const Properties& service) {
  // A Handle outside 0 to 0xFFFF is not an error here: the path is tried instead.
  if (auto handle = as_int(service, "Handle"); handle && *handle >= 0 && *handle <= 0xFFFF) {
    return static_cast<std::uint16_t>(*handle);
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view last = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  // "service" is 7 characters, so a length of 7 means no digits and 11 means four. With at most
  // four hexadecimal digits the value stays within 0xFFFF and the cast at the end loses nothing.
  if (!last.starts_with("service") || last.size() == 7 || last.size() > 11) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : last.substr(7)) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    // For "service001a" the value goes 0, 0, 1, then 1 * 16 + 10 = 26.
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return static_cast<std::uint16_t>(value);
}

Result<std::uint16_t> BluezService::attribute_handle() const {
  std::optional<Properties> service = context_->bus->objects().properties(path_, kServiceInterface);
  // ENODEV tells a service that has left the cache from one that is present but yields no handle,
  // which is ENODATA.
  if (!service) return std::unexpected(PlatformError{ENODEV, "GATT service removed"});
  if (auto handle = service_handle(path_, *service)) return *handle;
  return std::unexpected(PlatformError{ENODATA, "GATT service without a handle"});
}

Result<AsyncOpPtr<CharacteristicsQuery>> BluezService::characteristics(const std::string& uuid) {
  CharacteristicsQuery query;
  // A dead link is reported as a completed query with a status, not as an error, so callers have
  // to check both.
  if (!context_->bus->objects().properties(path_, kServiceInterface) || !link_live(*context_->bus, device_)) {
    query.status = 1;  // Unreachable: the service is gone, or the link with it
    return AsyncOpPtr<CharacteristicsQuery>(completed_op<CharacteristicsQuery>(std::move(query)));
  }
  // The added slash limits the search to objects below this service; without it a sibling whose
  // name merely begins with the same text would match too.
  for (const std::string& path : context_->bus->objects().paths_with(kCharacteristicInterface, path_ + "/")) {
    std::optional<Properties> props = context_->bus->objects().properties(path, kCharacteristicInterface);
    // The paths and the properties come from separate lookups, so an object can vanish in between
    // and is skipped. A characteristic without a Service property is taken to belong here, since
    // its path already says so.
    if (!props || as_string(*props, "Service").value_or(path_) != path_) continue;
    if (!same_text(as_string(*props, "UUID").value_or(""), uuid)) continue;
    query.characteristics.push_back(std::make_shared<BluezCharacteristic>(context_, path, device_));
  }
  return AsyncOpPtr<CharacteristicsQuery>(completed_op<CharacteristicsQuery>(std::move(query)));
}

BluezCharacteristic::BluezCharacteristic(ContextPtr context, std::string path, std::string device)
    : context_(std::move(context)), path_(std::move(path)), device_(std::move(device)), notify_(std::make_shared<Notify>(path_)) {}

BluezCharacteristic::~BluezCharacteristic() {
  // The listener goes first, so that the bus no longer keeps a registration for a characteristic
  // being destroyed.
  if (notify_->listener) context_->bus->unlisten(notify_->listener);
  // The notifying flag belongs to the bus thread, so the check is posted there. The lambda owns
  // copies of all it needs, because this object is gone by the time it runs. StopNotify is sent
  // only after a successful StartNotify, and its answer is ignored.
  context_->bus->post([bus = context_->bus, notify = notify_, path = path_](sd_bus*) {
    if (notify->notifying) bus->call(path, kCharacteristicInterface, "StopNotify", nullptr, kCallBound, nullptr);
  });
}

Result<AsyncOpPtr<DescriptorsQuery>> BluezCharacteristic::descriptors(const std::string& uuid) {
  DescriptorsQuery query;
  std::optional<Properties> props = context_->bus->objects().properties(path_, kCharacteristicInterface);
  if (!props) return std::unexpected(PlatformError{ENODEV, "GATT characteristic removed"});
  // Another UUID, or a characteristic that can neither notify nor indicate, gives an empty list
  // and not an error.
  if (same_text(uuid, kCccdUuid) && has_flag(*props, {"notify", "indicate"})) {
    query.descriptors.emplace_back(DescriptorPtr(std::make_shared<BluezDescriptor>(context_, path_, device_)));
  }
  return AsyncOpPtr<DescriptorsQuery>(completed_op<DescriptorsQuery>(std::move(query)));
}

Result<AsyncOpPtr<GattStatus>> BluezCharacteristic::subscribe_notify() {
  if (!context_->bus->objects().properties(path_, kCharacteristicInterface)) {
    return std::unexpected(PlatformError{ENODEV, "GATT characteristic removed"});
  }
  // BlueZ accepts StartNotify on a disconnected device (it subscribes at the next connection):
  // that is no subscription of this link.
  if (!link_live(*context_->bus, device_)) return AsyncOpPtr<GattStatus>(completed_op<GattStatus>(GattStatus{1}));
  auto op = BusOp<GattStatus>::make();
  auto notify = notify_;
  auto bus = context_->bus;
  // The reply handler holds the operation and the Notify record instead of this object, so the
  // characteristic may be destroyed before the answer arrives.
  CallPtr call = bus->call(path_, kCharacteristicInterface, "StartNotify", nullptr, kCallBound, [op, notify](const Reply& reply) {
    if (reply.error) {
      op->complete(gatt_result(*reply.error).status);
      return;
    }
    notify->notifying = true;
    op->complete(GattStatus{0});
  });
  // Set after the call is made, because cancelling needs the call's handle.
  op->set_on_cancel([bus, call] { bus->cancel(call); });
  return AsyncOpPtr<GattStatus>(op);
}

Result<std::uint64_t> BluezCharacteristic::add_value_changed(ValueHandler handler) {
  std::uint64_t token = 0;
  bool first = false;
  {
    std::lock_guard lock(notify_->mutex);
    // Only the first handler registers a listener; later ones share it. The listener stays when
    // the handlers are removed, so its number is tested too, or a handler added after that would
    // register a second one and get each value twice.
    first = notify_->listener == 0 && notify_->handlers.empty();
    notify_->handlers.emplace(++notify_->last_token, std::make_shared<const ValueHandler>(std::move(handler)));
    token = notify_->last_token;
  }
  if (first) {
    // The bus keeps the listener's closure, so a strong pointer in it would keep the Notify record
    // alive for as long as the listener is registered.
    std::weak_ptr<Notify> weak = notify_;
    auto bus = context_->bus;
    notify_->listener = bus->listen([weak, bus, path = path_](const ObjectChange& change) {
      // Only a Changed event counts: a Value that comes with a newly added object is not delivered
      // as a notification.
      if (change.kind != ObjectChange::Kind::Changed || change.path != path || change.interface != kCharacteristicInterface) return;
      if (std::find(change.properties.begin(), change.properties.end(), "Value") == change.properties.end()) return;
      auto notify = weak.lock();
      if (!notify) return;
      // The change carries property names only, so the bytes are read from the cache.
      std::optional<Properties> props = bus->objects().properties(path, kCharacteristicInterface);
      std::optional<std::vector<std::uint8_t>> value = props ? as_bytes(*props, "Value") : std::nullopt;
      if (!value) return;
      // A value of 512 bytes is delivered; one of 513 is dropped.
      if (value->size() > kMaxValue) warn_oversized(*bus, value->size());
      else notify->deliver(std::move(*value));
    });
  }
  return token;
}

Result<void> BluezCharacteristic::remove_value_changed(std::uint64_t token) {
  std::lock_guard lock(notify_->mutex);
  // An unknown token and one removed before both end here with EINVAL.
  if (notify_->handlers.erase(token) == 0) return std::unexpected(PlatformError{EINVAL, "no such value handler"});
  return {};
}

Result<AsyncOpPtr<GattWriteResult>> BluezCharacteristic::write_with_response(std::vector<std::uint8_t> value) {
  auto op = BusOp<GattWriteResult>::make();
  // Shared so that the closure filling the message owns the bytes whenever the bus runs it, and
  // copying that closure does not copy the value.
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(value));
  CallPtr call = context_->bus->call(
      path_, kCharacteristicInterface, "WriteValue",
      [shared](sd_bus_message* m) {
        int r = sd_bus_message_append_array(m, 'y', shared->data(), shared->size());
        if (r < 0) return r;
        // The options dictionary follows the value, in WriteValue's argument order. It has one
        // entry: the key "type" with a variant of signature "s" holding "request".
        return sd_bus_message_append(m, "a{sv}", 1, "type", "s", "request");
      },
      kCallBound,
      [op](const Reply& reply) {
        if (reply.error) op->complete(gatt_result(*reply.error));
        else op->complete(GattWriteResult{});
      });
  op->set_on_cancel([bus = context_->bus, call] { bus->cancel(call); });
  return AsyncOpPtr<GattWriteResult>(op);
}

}  // namespace palisor::ble_helper::ble::bluez
