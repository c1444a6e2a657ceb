/*
 * Turns the bus's object cache into device answers: lookups and property getters read the cache as
 * it stands at the call, while unpairing, connecting, trusting and disconnecting go out as D-Bus
 * calls. ServiceQuery carries the longest path: on the bus thread it asks for a connection, waits
 * for resolved services, has the MTU stored in the shared Context, then lists matching services.
 * BluezSession reads that stored MTU back, and follow_mtu drops or updates it as the device's
 * state changes. Callbacks hold weak references or copied values, so a late reply or change finds
 * nothing to touch once its owner has gone.
 */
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


// "AA:BB:CC:DD:EE:FF" as BlueZ writes it in an object path's "dev_AA_BB_CC_DD_EE_FF".
std::string path_address(std::string_view dev) {
  // The result is not checked here; device_with_address parses it, so a name that is no address
  // matches nothing.
  std::string address(dev);
  std::replace(address.begin(), address.end(), '_', ':');
  return address;
}

// Nothing when the adapter is not in the cache or has no Address yet.
std::optional<std::string> adapter_address(const ContextPtr& context, const std::string& adapter) {
  std::optional<Properties> props = context->bus->objects().properties(adapter, kAdapterInterface);
  return props ? as_string(*props, "Address") : std::nullopt;
}

// The parts of a device id: the adapter's address, the device's address and its type.
struct IdParts {
  std::string adapter;
  std::string address;
  std::string type;
};

// "bluez/00:11:22:33:44:55/AA:BB:CC:DD:EE:FF/random" loses its prefix, then splits at positions 17
// and 35 into adapter, address and "random". Text after a further slash stays in the type, which
// then fails the type check.
std::optional<IdParts> parse_id(std::string_view id) {
  if (!id.starts_with(kDeviceIdPrefix)) return std::nullopt;
  id.remove_prefix(kDeviceIdPrefix.size());
  const std::size_t first = id.find('/');
  // A missing first slash passes npos on to second, so the one test below covers both.
  const std::size_t second = first == std::string_view::npos ? first : id.find('/', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  IdParts parts{std::string(id.substr(0, first)), std::string(id.substr(first + 1, second - first - 1)),
                std::string(id.substr(second + 1))};
  if (!parse_address(parts.adapter) || !parse_address(parts.address)) return std::nullopt;
  if (parts.type != "public" && parts.type != "random") return std::nullopt;
  return parts;
}

// The device of the adapter whose Address is `address` (of `type` when given), else the one whose
// object path BlueZ made from that address (a phone first seen under a private address keeps that
// path after its identity became known).
std::optional<std::string> device_with_address(const ContextPtr& context, const std::string& adapter,
                                               std::string_view address, std::optional<std::string_view> type) {
  // The first test matters: two texts that both fail to parse would otherwise compare equal as
  // empty optionals.
  auto same = [](std::string_view a, std::string_view b) { return parse_address(a) && parse_address(a) == parse_address(b); };
  std::optional<std::string> by_path;
  for (const std::string& path : context->bus->objects().paths_with(kDeviceInterface, adapter + "/")) {
    if (!is_below(path, adapter, false)) continue;
    std::optional<Properties> device = context->bus->objects().properties(path, kDeviceInterface);
    if (!device) continue;
    // A device without an AddressType counts as public, the same default device_id_of writes, so
    // an id made from such a device finds it again.
    if (same(as_string(*device, "Address").value_or(""), address) &&
        (!type || as_string(*device, "AddressType").value_or("public") == *type)) {
      return path;
    }
    // A match by path is only remembered, because a later device may have the address as its
    // current Address and must win. The type is not compared here: the path holds the address
    // first seen, while AddressType describes the present one.
    const std::string_view name = std::string_view(path).substr(adapter.size() + 1);
    if (name.starts_with("dev_") && same(path_address(name.substr(4)), address)) by_path = path;
  }
  return by_path;
}

// One service query: answered once the device has resolved its services, connecting it first
// when it is not connected. Bus thread only, but for the operation itself.
class ServiceQuery : public std::enable_shared_from_this<ServiceQuery> {
 public:
  ServiceQuery(ContextPtr context, std::string path, std::string uuid)
      : context_(std::move(context)), path_(std::move(path)), uuid_(std::move(uuid)), op_(BusOp<ServicesQuery>::make()) {}

  // Needs an object owned by a shared_ptr. The cancel step is set before the operation is handed
  // out, so a cancel cannot miss it; if the cancel comes before the posted start has run, check()
  // sees the ended operation and releases what the start had just set up.
  AsyncOpPtr<ServicesQuery> start() {
    std::weak_ptr<ServiceQuery> weak = weak_from_this();
    // cancel() may run on another thread, so the release is posted to the bus thread, which owns
    // the fields. The reference is weak because the query owns the operation: a strong one would
    // tie them in a cycle.
    op_->set_on_cancel([bus = context_->bus, weak] {
      bus->post([weak](sd_bus*) {
        if (auto self = weak.lock()) self->release();
      });
    });
    // The strong reference carries the query until this task runs, since gatt_services keeps none;
    // from then on keep_ does.
    context_->bus->post([self = shared_from_this()](sd_bus*) {
      std::weak_ptr<ServiceQuery> weak = self;
      self->listener_ = self->context_->bus->listen([weak](const ObjectChange& change) {
        auto query = weak.lock();
        if (!query || change.path != query->path_ || change.interface != kDeviceInterface) return;
        if (change.kind == ObjectChange::Kind::Removed) {
          // The same answer check() gives when the device is not in the cache.
          query->finish(ServicesQuery{1, {}});
          return;
        }
        if (change.touches("ServicesResolved") || change.touches("Connected")) query->check();
      });
      self->keep_ = self;  // alive until answered or cancelled
      // The device may be resolved already, and then no further change would come to start the
      // work.
      self->check();
    });
    return op_;
  }

 private:
  // Decides the next step afresh from the cache each time. The listener, the Connect reply and the
  // MTU reply all come back here, so it must bear repeated calls at every stage.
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
      // The MTU of this connection first: objects kept from an earlier connection never signal it.
      if (!mtu_read_ && !context_->mtu(path_)) {
        read_mtu();
        return;
      }
      // The read is still under way; a property change arriving meanwhile must not answer the
      // query before the MTU is stored.
      if (mtu_) return;
      ServicesQuery found;
      for (const std::string& service : context_->bus->objects().paths_with(kServiceInterface, path_ + "/")) {
        std::optional<Properties> props = context_->bus->objects().properties(service, kServiceInterface);
        if (!props || !same_text(as_string(*props, "UUID").value_or(""), uuid_)) continue;
        found.services.push_back(std::make_shared<BluezService>(context_, service, path_));
      }
      // No match is an answer too: the query ends with an empty list.
      finish(std::move(found));
      return;
    }
    // Either the link is up and its services are still being resolved, or Connect was asked
    // already. The listener brings the query back here when the state changes.
    if (as_bool(*device, "Connected").value_or(false) || connect_) return;
    std::weak_ptr<ServiceQuery> weak = weak_from_this();
    connect_ = context_->bus->call(path_, kDeviceInterface, "Connect", nullptr, kCallBound, [weak](const Reply& reply) {
      auto self = weak.lock();
      if (!self) return;
      // An error that connect_pending recognises leaves the query waiting for the device's
      // changes; any other error ends it with the status connect_status gives.
      if (reply.error && !connect_pending(*reply.error)) {
        self->finish(ServicesQuery{connect_status(*reply.error), {}});
        return;
      }
      // Connected, or an attempt under way that is waited on (Connect is asked once a query):
      // Connected and ServicesResolved follow.
      self->check();
    });
  }
  // Properties.Get of one characteristic's MTU (they share the connection's ATT bearer); the
  // query answers once it is known or could not be read.
  void read_mtu() {
    // Set before the attempt, whatever comes of it. Without this, a device with no characteristics
    // would send check() and read_mtu() round in endless recursion, and a failed read would be
    // repeated.
    mtu_read_ = true;
    const std::vector<std::string> characteristics = context_->bus->objects().paths_with(kCharacteristicInterface, path_ + "/");
    if (characteristics.empty()) {
      check();
      return;
    }
    std::weak_ptr<ServiceQuery> weak = weak_from_this();
    mtu_ = context_->bus->call(
        characteristics.front(), "org.freedesktop.DBus.Properties", "Get",
        [](sd_bus_message* m) { return sd_bus_message_append(m, "ss", kCharacteristicInterface, "MTU"); }, kCallBound,
        [weak](const Reply& reply) {
          auto self = weak.lock();
          if (!self) return;
          // Must come before check(), which returns early while mtu_ is set.
          self->mtu_.reset();
          Value value;
          if (!reply.error && read_variant(reply.message, value) >= 0) {
            // Only 1 to 65535 is kept, so the cast cannot wrap: 517 is stored, while 0 or 65536
            // leaves the MTU unknown and the query still goes on.
            if (const auto* mtu = std::get_if<std::int64_t>(&value); mtu && *mtu > 0 && *mtu <= 0xFFFF) {
              self->context_->set_mtu(self->path_, static_cast<std::uint16_t>(*mtu));
            }
          }
          self->check();
        });
  }
  // Completing an operation that was cancelled meanwhile does nothing, but the release is needed
  // either way. The completion handler runs inside complete(), on the bus thread.
  void finish(ServicesQuery query) {
    op_->complete(std::move(query));
    release();
  }
  void release() {
    // Zero means no listener; the exchange keeps a second release from giving the token back
    // twice.
    if (listener_) context_->bus->unlisten(std::exchange(listener_, 0));
    if (connect_) context_->bus->cancel(connect_);
    if (mtu_) context_->bus->cancel(mtu_);
    // Last, since it may drop the query's own hold on itself; callers keep a strong reference of
    // their own while this runs.
    keep_.reset();
  }

  ContextPtr context_;
  std::string path_;
  std::string uuid_;
  std::shared_ptr<BusOp<ServicesQuery>> op_;
  std::uint64_t listener_ = 0;
  // Never cleared, so a set value also means that Connect has been asked.
  CallPtr connect_;
  // That a read was tried, not that it succeeded.
  bool mtu_read_ = false;
  CallPtr mtu_;
  // A deliberate cycle that keeps the query alive between callbacks; release() breaks it.
  std::shared_ptr<ServiceQuery> keep_;
};

}  // namespace

// Answers from the cache with an operation already completed. In the object-path form,
// "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF" has a 15-character adapter path, so the address text
// starts at 20, after "/dev_". That form carries no address type, so none is compared.
AsyncOpPtr<DevicePtr> find_device_by_id(const ContextPtr& context, const std::string& id) {
  const std::string adapter = context->adapter_path();
  std::optional<std::string> path;
  if (adapter.empty()) {
  } else if (std::optional<IdParts> parts = parse_id(id)) {
    // A device of another adapter is another bond: not this adapter's device.
    if (parse_address(adapter_address(context, adapter).value_or("")) == parse_address(parts->adapter)) {
      path = device_with_address(context, adapter, parts->address, parts->type);
    }
  } else if (sd_bus_object_path_is_valid(id.c_str()) > 0 && id.starts_with(adapter + "/dev_") && is_below(id, adapter, false)) {
    // The object path, as ids were before: that object, else the device with its address.
    if (context->bus->objects().properties(id, kDeviceInterface)) path = id;
    else path = device_with_address(context, adapter, path_address(std::string_view(id).substr(adapter.size() + 5)), std::nullopt);
  }
  // A miss completes without an error in status(); results() then turns the null pointer into the
  // no_result_object() error.
  if (!path) return completed_op<DevicePtr>(DevicePtr{});
  return completed_op<DevicePtr>(DevicePtr(std::make_shared<BluezDevice>(context, *path)));
}

std::optional<std::string> device_id_of(const ContextPtr& context, const Properties& device) {
  std::optional<std::string> address = as_string(device, "Address");
  std::optional<std::string> adapter = adapter_address(context, context->adapter_path());
  // The adapter's part comes from the context's chosen adapter, not from the device's path, so the
  // caller must pass a device of that adapter.
  if (!address || !adapter) return std::nullopt;
  return std::string(kDeviceIdPrefix) + *adapter + "/" + *address + "/" + as_string(device, "AddressType").value_or("public");
}

std::uint64_t follow_mtu(const ContextPtr& context) {
  // The context owns the bus and the bus holds this listener, so a strong reference would keep
  // both alive for good.
  std::weak_ptr<Context> weak = context;
  return context->bus->listen([weak](const ObjectChange& change) {
    auto held = weak.lock();
    if (!held) return;
    if (change.interface == kDeviceInterface) {
      std::optional<Properties> device = held->bus->objects().properties(change.path, kDeviceInterface);
      // A device no longer in the cache counts as not live, which covers removal as well as
      // disconnection.
      const bool live = device && as_bool(*device, "Connected").value_or(false) && as_bool(*device, "ServicesResolved").value_or(false);
      if (!live) held->forget_mtu(change.path);
      return;
    }
    if (change.interface != kCharacteristicInterface || change.kind != ObjectChange::Kind::Changed) return;
    if (std::find(change.properties.begin(), change.properties.end(), "MTU") == change.properties.end()) return;
    // In "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF/service0001/char0002" the marker is at 15 and the
    // next slash at 37, so the first 37 characters are the device's path. A path lacking either is
    // skipped.
    const std::size_t dev = change.path.find("/dev_");
    const std::size_t end = dev == std::string::npos ? dev : change.path.find('/', dev + 1);
    if (end == std::string::npos) return;
    const std::string device = change.path.substr(0, end);
    std::optional<Properties> props = held->bus->objects().properties(change.path, kCharacteristicInterface);
    std::optional<std::int64_t> mtu = props ? as_int(*props, "MTU") : std::nullopt;
    // Updates an MTU that is already stored but never creates one: an entry made here would let
    // the next service query skip its own read.
    if (mtu && *mtu > 0 && *mtu <= 0xFFFF && held->mtu(device)) held->set_mtu(device, static_cast<std::uint16_t>(*mtu));
  });
}

AsyncOpPtr<DevicePtr> find_device_by_address(const ContextPtr& context, std::uint64_t address) {
  const std::string adapter = context->adapter_path();
  if (!adapter.empty()) {
    for (const std::string& path : context->bus->objects().paths_with(kDeviceInterface, adapter + "/")) {
      std::optional<Properties> device = context->bus->objects().properties(path, kDeviceInterface);
      std::optional<std::string> text = device ? as_string(*device, "Address") : std::nullopt;
      // Compared as numbers, so the case of the hex digits does not matter.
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

// Hands out a token of its own, counted from 1, and keeps the bus's token private. The bus is
// called before the lock is taken.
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
    // Erased under the lock, so of two removals with one token the second gets EINVAL; the bus is
    // then called with the lock released.
    tokens_.erase(it);
  }
  bus_->unlisten(theirs);
  return {};
}

// A fresh copy at each call, so the getters follow the cache, and all of them fail with ENODEV
// once the device has left it.
Result<Properties> BluezDevice::properties() const {
  std::optional<Properties> device = context_->bus->objects().properties(path_, kDeviceInterface);
  if (!device) return std::unexpected(device_gone());
  return std::move(*device);
}

Result<std::string> BluezDevice::device_id() const {
  Result<Properties> device = properties();
  if (!device) return std::unexpected(device.error());
  if (std::optional<std::string> id = device_id_of(context_, *device)) return *id;
  return std::unexpected(PlatformError{ENODATA, "Bluetooth device without an address"});
}

Result<std::string> BluezDevice::name() const {
  Result<Properties> device = properties();
  if (!device) return std::unexpected(device.error());
  // A missing name is an error, unlike a missing Paired or Connected, which reads as false.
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

// RemoveDevice belongs to the adapter and takes the device's path as its argument. unpair_status
// sorts a refusal into a status code, which completes the operation normally, or an error, which
// fails it.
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
  // Set last because it needs the call. If the reply has already ended the operation,
  // set_on_cancel ignores the step.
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
  // Captures the path rather than this, so the listener never reaches into the device object. The
  // handler gets no state and has to ask is_connected() itself.
  return listeners_.add([path = path_, handler = std::move(handler)](const ObjectChange& change) {
    if (change.path != path || change.interface != kDeviceInterface) return;
    if (change.kind == ObjectChange::Kind::Removed || change.touches("Connected")) handler();
  });
}

Result<std::uint64_t> BluezDevice::add_gatt_services_changed(std::function<void()> handler) {
  return listeners_.add([path = path_, handler = std::move(handler)](const ObjectChange& change) {
    // A new service object under the device is a changed table; objects that only go are the
    // connection's end (BlueZ removes them as it disconnects), which the status handler reports.
    if (change.interface != kServiceInterface || !is_below(change.path, path)) return;
    if (change.kind == ObjectChange::Kind::Added) handler();
  });
}

Result<std::uint16_t> BluezSession::max_pdu_size() const {
  if (std::optional<std::uint16_t> mtu = context_->mtu(path_)) return *mtu;
  // Listed with the objects only while connected; without it the connection's MTU is unknown.
  std::optional<std::int64_t> smallest;
  for (const std::string& path : context_->bus->objects().paths_with(kCharacteristicInterface, path_ + "/")) {
    std::optional<Properties> props = context_->bus->objects().properties(path, kCharacteristicInterface);
    std::optional<std::int64_t> mtu = props ? as_int(*props, "MTU") : std::nullopt;
    // With 517 and 247 listed, 247 is taken, the size that fits both.
    if (mtu && (!smallest || *mtu < *smallest)) smallest = *mtu;
  }
  if (!smallest) return std::unexpected(PlatformError{ENODATA, "no MTU known for the device"});
  // The clamp keeps the cast from wrapping: 70000 becomes 65535 instead of 4464.
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(*smallest, 0, std::numeric_limits<std::uint16_t>::max()));
}

Result<void> BluezSession::set_maintain_connection(bool on) {
  // Success means the request was handed to the bus; a refusal reaches only the warn hook. The
  // value goes in as 1 or 0 because sd-bus reads a "b" argument as an int. The reply captures the
  // bus alone, so the session may be gone by then.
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
  // No reply handler, so a failure goes unreported and the return does not mean the link is down;
  // the end shows as a change of Connected. Disconnect acts on the whole device, so other sessions
  // on this path lose the link too.
  context_->bus->call(path_, kDeviceInterface, "Disconnect", nullptr, kCallBound, nullptr);
  return {};
}

}  // namespace palisor::ble_helper::ble::bluez
