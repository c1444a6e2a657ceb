#include "platform/bluez/device.hpp"

#include "platform/bluez/agent.hpp"
#include "platform/bluez/bus_op.hpp"
#include "platform/bluez/errors.hpp"
#include "platform/bluez/gatt.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>

namespace palisor::ble_helper::ble::bluez {
namespace {

PlatformError device_gone() { return PlatformError{ENODEV, "Bluetooth device removed"}; }

bool same_uuid(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

bool under(std::string_view path, std::string_view parent) {
  return path.size() > parent.size() + 1 && path.starts_with(parent) && path[parent.size()] == '/';
}

// One service query: answered once the device has resolved its services, connecting it first
// when it is not connected. Bus thread only, but for the operation itself.
class ServiceQuery : public std::enable_shared_from_this<ServiceQuery> {
 public:
  ServiceQuery(ContextPtr context, std::string path, std::string uuid)
      : context_(std::move(context)), path_(std::move(path)), uuid_(std::move(uuid)), op_(BusOp<ServicesQuery>::make()) {}

  AsyncOpPtr<ServicesQuery> start() {
    std::weak_ptr<ServiceQuery> weak = weak_from_this();
    op_->set_on_cancel([bus = context_->bus, weak] {
      bus->post([weak](sd_bus*) {
        if (auto self = weak.lock()) self->release();
      });
    });
    context_->bus->post([self = shared_from_this()](sd_bus*) {
      std::weak_ptr<ServiceQuery> weak = self;
      self->listener_ = self->context_->bus->listen([weak](const ObjectChange& change) {
        auto query = weak.lock();
        if (!query || change.path != query->path_ || change.interface != kDeviceInterface) return;
        if (change.kind == ObjectChange::Kind::Removed) {
          query->finish(ServicesQuery{1, {}});
          return;
        }
        if (change.touches("ServicesResolved") || change.touches("Connected")) query->check();
      });
      self->keep_ = self;  // alive until answered or cancelled
      self->check();
    });
    return op_;
  }

 private:
  void check() {
    if (!op_->started()) {
      release();
      return;
    }
    std::optional<Properties> device = context_->bus->objects().properties(path_, kDeviceInterface);
    if (!device) {
      finish(ServicesQuery{1, {}});
      return;
    }
    if (as_bool(*device, "ServicesResolved").value_or(false)) {
      ServicesQuery found;
      for (const std::string& service : context_->bus->objects().paths_with(kServiceInterface, path_ + "/")) {
        std::optional<Properties> props = context_->bus->objects().properties(service, kServiceInterface);
        if (!props || !same_uuid(as_string(*props, "UUID").value_or(""), uuid_)) continue;
        found.services.push_back(std::make_shared<BluezService>(context_, service, path_));
      }
      finish(std::move(found));
      return;
    }
    if (as_bool(*device, "Connected").value_or(false) || connect_) return;
    std::weak_ptr<ServiceQuery> weak = weak_from_this();
    connect_ = context_->bus->call(path_, kDeviceInterface, "Connect", nullptr, kCallBound, [weak](const Reply& reply) {
      auto self = weak.lock();
      if (!self) return;
      const std::string_view name = reply.error && reply.error->name ? reply.error->name : "";
      if (reply.error && name != "org.bluez.Error.InProgress" && name != "org.bluez.Error.AlreadyConnected") {
        self->finish(ServicesQuery{connect_status(*reply.error), {}});
        return;
      }
      self->check();
    });
  }
  void finish(ServicesQuery query) {
    op_->complete(std::move(query));
    release();
  }
  void release() {
    if (listener_) context_->bus->unlisten(std::exchange(listener_, 0));
    if (connect_) context_->bus->cancel(connect_);
    keep_.reset();
  }

  ContextPtr context_;
  std::string path_;
  std::string uuid_;
  std::shared_ptr<BusOp<ServicesQuery>> op_;
  std::uint64_t listener_ = 0;
  CallPtr connect_;
  std::shared_ptr<ServiceQuery> keep_;
};

}  // namespace

AsyncOpPtr<DevicePtr> find_device_by_id(const ContextPtr& context, const std::string& path) {
  const std::string adapter = context->adapter_path();
  const bool valid = !adapter.empty() && sd_bus_object_path_is_valid(path.c_str()) > 0 &&
                     path.starts_with(adapter + "/dev_") && path.find('/', adapter.size() + 1) == std::string::npos &&
                     context->bus->objects().properties(path, kDeviceInterface).has_value();
  if (!valid) return completed_op<DevicePtr>(DevicePtr{});
  return completed_op<DevicePtr>(DevicePtr(std::make_shared<BluezDevice>(context, path)));
}

AsyncOpPtr<DevicePtr> find_device_by_address(const ContextPtr& context, std::uint64_t address) {
  const std::string adapter = context->adapter_path();
  if (!adapter.empty()) {
    for (const std::string& path : context->bus->objects().paths_with(kDeviceInterface, adapter + "/")) {
      std::optional<Properties> device = context->bus->objects().properties(path, kDeviceInterface);
      std::optional<std::string> text = device ? as_string(*device, "Address") : std::nullopt;
      if (text && parse_address(*text) == address) {
        return completed_op<DevicePtr>(DevicePtr(std::make_shared<BluezDevice>(context, path)));
      }
    }
  }
  return completed_op<DevicePtr>(DevicePtr{});
}

Listeners::~Listeners() {
  for (const auto& [ours, theirs] : tokens_) bus_->unlisten(theirs);
}

std::uint64_t Listeners::add(std::function<void(const ObjectChange&)> listener) {
  const std::uint64_t theirs = bus_->listen(std::move(listener));
  std::lock_guard lock(mutex_);
  tokens_.emplace(++last_, theirs);
  return last_;
}

Result<void> Listeners::remove(std::uint64_t token) {
  std::uint64_t theirs = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = tokens_.find(token);
    if (it == tokens_.end()) return std::unexpected(PlatformError{EINVAL, "no such handler"});
    theirs = it->second;
    tokens_.erase(it);
  }
  bus_->unlisten(theirs);
  return {};
}

Result<Properties> BluezDevice::properties() const {
  std::optional<Properties> device = context_->bus->objects().properties(path_, kDeviceInterface);
  if (!device) return std::unexpected(device_gone());
  return std::move(*device);
}

Result<std::string> BluezDevice::name() const {
  Result<Properties> device = properties();
  if (!device) return std::unexpected(device.error());
  if (auto name = as_string(*device, "Name")) return *name;
  return std::unexpected(PlatformError{ENODATA, "device without a name"});
}

Result<bool> BluezDevice::is_paired() const {
  Result<Properties> device = properties();
  if (!device) return std::unexpected(device.error());
  return as_bool(*device, "Paired").value_or(false);
}

Result<bool> BluezDevice::is_connected() const {
  Result<Properties> device = properties();
  if (!device) return std::unexpected(device.error());
  return as_bool(*device, "Connected").value_or(false);
}

Result<AsyncOpPtr<UnpairStatus>> BluezDevice::unpair() {
  const std::string adapter = context_->adapter_path();
  auto op = BusOp<UnpairStatus>::make();
  CallPtr call = context_->bus->call(
      adapter, kAdapterInterface, "RemoveDevice",
      [path = path_](sd_bus_message* m) { return sd_bus_message_append(m, "o", path.c_str()); }, kCallBound,
      [op](const Reply& reply) {
        if (!reply.error) {
          op->complete(UnpairStatus{0});
          return;
        }
        std::variant<UnpairStatus, PlatformError> status = unpair_status(*reply.error);
        if (auto* code = std::get_if<UnpairStatus>(&status)) op->complete(*code);
        else op->complete(std::unexpected(std::get<PlatformError>(status)));
      });
  op->set_on_cancel([bus = context_->bus, call] { bus->cancel(call); });
  return AsyncOpPtr<UnpairStatus>(op);
}

Result<CustomPairingPtr> BluezDevice::custom_pairing() {
  return CustomPairingPtr(std::make_shared<BluezPairing>(context_, path_));
}

Result<AsyncOpPtr<ServicesQuery>> BluezDevice::gatt_services(const std::string& uuid) {
  return std::make_shared<ServiceQuery>(context_, path_, uuid)->start();
}

Result<SessionPtr> BluezDevice::gatt_session() { return SessionPtr(std::make_shared<BluezSession>(context_, path_)); }

Result<std::uint64_t> BluezDevice::add_connection_status_changed(std::function<void()> handler) {
  return listeners_.add([path = path_, handler = std::move(handler)](const ObjectChange& change) {
    if (change.path != path || change.interface != kDeviceInterface) return;
    if (change.kind == ObjectChange::Kind::Removed || change.touches("Connected")) handler();
  });
}

Result<std::uint64_t> BluezDevice::add_gatt_services_changed(std::function<void()> handler) {
  return listeners_.add([path = path_, handler = std::move(handler)](const ObjectChange& change) {
    // A new service object under the device is a changed table; objects that only go are the
    // connection's end (BlueZ removes them as it disconnects), which the status handler reports.
    if (change.interface != kServiceInterface || !under(change.path, path)) return;
    if (change.kind == ObjectChange::Kind::Added) handler();
  });
}

Result<std::uint16_t> BluezSession::max_pdu_size() const {
  std::optional<std::int64_t> smallest;
  for (const std::string& path : context_->bus->objects().paths_with(kCharacteristicInterface, path_ + "/")) {
    std::optional<Properties> props = context_->bus->objects().properties(path, kCharacteristicInterface);
    std::optional<std::int64_t> mtu = props ? as_int(*props, "MTU") : std::nullopt;
    if (mtu && (!smallest || *mtu < *smallest)) smallest = *mtu;
  }
  if (!smallest) return std::unexpected(PlatformError{ENODATA, "no MTU known for the device"});
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(*smallest, 0, std::numeric_limits<std::uint16_t>::max()));
}

Result<void> BluezSession::set_maintain_connection(bool on) {
  context_->bus->call(
      path_, "org.freedesktop.DBus.Properties", "Set",
      [on](sd_bus_message* m) { return sd_bus_message_append(m, "ssv", kDeviceInterface, "Trusted", "b", on ? 1 : 0); },
      kCallBound,
      [bus = context_->bus](const Reply& reply) {
        if (reply.error && bus->warn) bus->warn("warning: failed to set the Bluetooth device trusted: " + bus_error(&*reply.error).text());
      });
  return {};
}

Result<void> BluezSession::close() {
  context_->bus->call(path_, kDeviceInterface, "Disconnect", nullptr, kCallBound, nullptr);
  return {};
}

}  // namespace palisor::ble_helper::ble::bluez
