// A device of BlueZ by its object path. Its device id (which the desktop stores in its pairing
// record) is "bluez/<adapter address>/<device address>/<address type>", so after pairing it names
// the phone's identity address, whatever object path BlueZ gave the phone (a path keeps the
// private address the phone was first seen under until bluetoothd restarts). Lookups (also of an
// id in the object-path form of earlier versions), pairing state, unpairing with
// Adapter1.RemoveDevice, the connection status from Device1.Connected, the service query that
// connects when needed, waits for ServicesResolved and reads the connection's MTU, and the GATT
// session: the largest PDU from that MTU, keeping the connection as Device1.Trusted. Any thread;
// listeners run on the bus thread.
#pragma once

#include "platform/bluez/context.hpp"

#include <map>

namespace palisor::ble_helper::ble::bluez {

inline constexpr std::string_view kDeviceIdPrefix = "bluez/";

// The adapter's device with this id: by its address and type (the address BlueZ names it by, or the
// one its object path was made from), or for an id in the object-path form the object at that
// path, else the device with the path's address. None (no object) for another adapter or text.
AsyncOpPtr<DevicePtr> find_device_by_id(const ContextPtr& context, const std::string& id);
// The device id of a Device1 of the context's adapter, from its Address and AddressType.
std::optional<std::string> device_id_of(const ContextPtr& context, const Properties& device);
// Keeps the context's MTUs to the live connections: dropped when a device disconnects or its
// services are no longer resolved, updated by a signalled MTU. Answers the bus's listener token.
std::uint64_t follow_mtu(const ContextPtr& context);
// The device of the adapter with this address (the address type is the device's own), else none.
AsyncOpPtr<DevicePtr> find_device_by_address(const ContextPtr& context, std::uint64_t address);

// Handlers of the bus's changes for one object, removable by token.
class Listeners {
 public:
  explicit Listeners(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}
  ~Listeners();
  std::uint64_t add(std::function<void(const ObjectChange&)> listener);
  Result<void> remove(std::uint64_t token);

 private:
  std::shared_ptr<Bus> bus_;
  std::mutex mutex_;
  std::map<std::uint64_t, std::uint64_t> tokens_;  // ours -> the bus's
  std::uint64_t last_ = 0;
};

class BluezDevice final : public Device {
 public:
  BluezDevice(ContextPtr context, std::string path)
      : context_(std::move(context)), path_(std::move(path)), listeners_(context_->bus) {}
  Result<std::string> device_id() const override;
  Result<std::string> name() const override;
  Result<bool> is_paired() const override;
  Result<AsyncOpPtr<UnpairStatus>> unpair() override;
  Result<CustomPairingPtr> custom_pairing() override;
  Result<AsyncOpPtr<ServicesQuery>> gatt_services(const std::string& uuid) override;
  Result<SessionPtr> gatt_session() override;
  Result<bool> is_connected() const override;
  Result<std::uint64_t> add_connection_status_changed(std::function<void()> handler) override;
  Result<void> remove_connection_status_changed(std::uint64_t token) override { return listeners_.remove(token); }
  Result<std::uint64_t> add_gatt_services_changed(std::function<void()> handler) override;
  Result<void> remove_gatt_services_changed(std::uint64_t token) override { return listeners_.remove(token); }
  void close() override {}

 private:
  Result<Properties> properties() const;

  ContextPtr context_;
  std::string path_;
  Listeners listeners_;
};

class BluezSession final : public GattSession {
 public:
  BluezSession(ContextPtr context, std::string path) : context_(std::move(context)), path_(std::move(path)) {}
  // The connection's MTU as read after its services resolved (else the smallest MTU listed among
  // the device's characteristics, which share one ATT bearer).
  Result<std::uint16_t> max_pdu_size() const override;
  Result<bool> can_maintain_connection() const override { return true; }
  // Device1.Trusted: BlueZ then accepts the phone's reconnections; the link task reconnects.
  Result<void> set_maintain_connection(bool on) override;
  // Device1.Disconnect: the helper holds the link no longer.
  Result<void> close() override;

 private:
  ContextPtr context_;
  std::string path_;
};

}  // namespace palisor::ble_helper::ble::bluez
