// The Bluetooth LE facilities the engine uses, in the shape of the system's asynchronous API:
// adapter and radio, the advertisement watcher, device lookups and unpairing. Every long call
// answers an AsyncOp that completes later on a thread of the platform and whose cancellation
// may be refused; short reads answer their value or a PlatformError at once. A simulated
// platform (platform/sim_platform.hpp) implements it in-process; a BlueZ one fits the same shape.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace palisor::ble_helper::ble {

// A failure of the platform: its status code and the system's message for it (may be empty).
struct PlatformError {
  std::uint32_t code = 0;
  std::string message;
  // "<message> (0xXXXXXXXX)", or the code alone when there is no message.
  std::string text() const;
  friend bool operator==(const PlatformError&, const PlatformError&) = default;
};

// The error of an operation that completed without the object it should yield.
PlatformError no_result_object();

template <class T>
using Result = std::expected<T, PlatformError>;

enum class AsyncStatus : std::uint8_t { Started, Completed, Canceled, Error };

// One started asynchronous operation. results() is meaningful once status() is not Started;
// an operation that ended without its object answers no_result_object() there.
template <class T>
class AsyncOp {
 public:
  virtual ~AsyncOp() = default;
  virtual Result<AsyncStatus> status() = 0;
  virtual Result<T> results() = 0;
  // Registers the one completion handler; it runs once, on any thread, when the operation ends
  // (at once when it has ended already).
  virtual Result<void> on_completed(std::function<void()> handler) = 0;
  virtual Result<void> cancel() = 0;
};
template <class T>
using AsyncOpPtr = std::shared_ptr<AsyncOp<T>>;

// The radio's power state as the platform numbers it: 0 On, 1 Off, 2 Disabled, 3 Unknown; any
// other value counts as unknown.
using RadioPower = std::int32_t;

class Radio {
 public:
  virtual ~Radio() = default;
  virtual Result<RadioPower> state() = 0;
  // The handler runs on any thread after each change of the state; answers a token.
  virtual Result<std::uint64_t> add_state_changed(std::function<void()> handler) = 0;
  virtual Result<void> remove_state_changed(std::uint64_t token) = 0;
};
using RadioPtr = std::shared_ptr<Radio>;

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual Result<bool> is_low_energy_supported() = 0;
  virtual Result<AsyncOpPtr<RadioPtr>> get_radio() = 0;
};
using AdapterPtr = std::shared_ptr<Adapter>;

// The fields of one received advertisement, each readable on its own.
class Advertisement {
 public:
  virtual ~Advertisement() = default;
  virtual Result<std::string> local_name() const = 0;
  // Service UUIDs in lower-case canonical text, in their advertised order.
  virtual Result<std::vector<std::string>> service_uuids() const = 0;
};

class AdvertisementReceived {
 public:
  virtual ~AdvertisementReceived() = default;
  virtual Result<std::shared_ptr<const Advertisement>> advertisement() const = 0;
  virtual Result<std::uint64_t> address() const = 0;
};

using ReceivedHandler = std::function<Result<void>(const AdvertisementReceived&)>;

class AdvertisementWatcher {
 public:
  virtual ~AdvertisementWatcher() = default;
  virtual Result<void> set_active_scanning() = 0;
  virtual Result<std::uint64_t> add_received(ReceivedHandler handler) = 0;
  virtual Result<void> remove_received(std::uint64_t token) = 0;
  virtual Result<void> start() = 0;
  virtual Result<void> stop() = 0;
};
using WatcherPtr = std::shared_ptr<AdvertisementWatcher>;

// A pairing result status of an unpair: 0 Unpaired, 1 AlreadyUnpaired, others failures.
using UnpairStatus = std::int32_t;

// The GATT communication status: 0 Success, 1 Unreachable, 2 ProtocolError, 3 AccessDenied.
using GattStatus = std::int32_t;

struct GattWriteResult {
  GattStatus status = 0;
  std::optional<std::uint8_t> protocol_error;  // the ATT error code, when the phone gave one
};

class GattDescriptor {
 public:
  virtual ~GattDescriptor() = default;
  virtual Result<void> require_encryption() = 0;
};
using DescriptorPtr = std::shared_ptr<GattDescriptor>;

struct DescriptorsQuery {
  std::vector<Result<DescriptorPtr>> descriptors;  // each element readable or failing
};

class GattCharacteristic {
 public:
  virtual ~GattCharacteristic() = default;
  virtual Result<void> require_encryption() = 0;
  virtual Result<AsyncOpPtr<DescriptorsQuery>> descriptors(const std::string& uuid) = 0;
  // Writes the Client Characteristic Configuration Descriptor with Notify.
  virtual Result<AsyncOpPtr<GattStatus>> subscribe_notify() = 0;
  // The handler runs on a thread of the platform for each notified value (or the failure to read
  // it) and must not wait; answers a token.
  virtual Result<std::uint64_t> add_value_changed(std::function<void(Result<std::vector<std::uint8_t>>)> handler) = 0;
  virtual Result<void> remove_value_changed(std::uint64_t token) = 0;
  virtual Result<AsyncOpPtr<GattWriteResult>> write_with_response(std::vector<std::uint8_t> value) = 0;
};
using CharacteristicPtr = std::shared_ptr<GattCharacteristic>;

struct CharacteristicsQuery {
  GattStatus status = 0;
  std::vector<CharacteristicPtr> characteristics;
};

class GattService {
 public:
  virtual ~GattService() = default;
  virtual Result<std::uint16_t> attribute_handle() const = 0;
  // Characteristics of one UUID, asked of the phone (never from a cache).
  virtual Result<AsyncOpPtr<CharacteristicsQuery>> characteristics(const std::string& uuid) = 0;
  virtual Result<void> close() = 0;
};
using ServicePtr = std::shared_ptr<GattService>;

struct ServicesQuery {
  GattStatus status = 0;
  std::vector<ServicePtr> services;
};

class GattSession {
 public:
  virtual ~GattSession() = default;
  virtual Result<std::uint16_t> max_pdu_size() const = 0;
  // Whether the system can keep the connection up while the session is open, and asking it to.
  virtual Result<bool> can_maintain_connection() const = 0;
  virtual Result<void> set_maintain_connection(bool on) = 0;
  virtual Result<void> close() = 0;
};
using SessionPtr = std::shared_ptr<GattSession>;

// Pairing kinds (a bit set: 1 ConfirmOnly, 2 DisplayPin, 4 ProvidePin, 8 ConfirmPinMatch, …) and
// the result status of a ceremony (0 Paired, 3 AlreadyPaired, others failures).
using PairingKinds = std::int32_t;
using PairingStatus = std::int32_t;
inline constexpr std::int32_t kEncryptionAndAuthentication = 3;

// One request of the platform during a ceremony.
class PairingRequest {
 public:
  virtual ~PairingRequest() = default;
  virtual Result<PairingKinds> kind() const = 0;
  virtual Result<void> accept() = 0;  // without a PIN
};
// Runs on a thread of the platform; its failure is returned to the platform.
using PairingRequestedHandler = std::function<Result<void>(PairingRequest&)>;

class CustomPairing {
 public:
  virtual ~CustomPairing() = default;
  virtual Result<std::uint64_t> add_pairing_requested(PairingRequestedHandler handler) = 0;
  virtual Result<void> remove_pairing_requested(std::uint64_t token) = 0;
  virtual Result<AsyncOpPtr<PairingStatus>> pair(PairingKinds kinds, std::int32_t protection_level) = 0;
};
using CustomPairingPtr = std::shared_ptr<CustomPairing>;

class Device {
 public:
  virtual ~Device() = default;
  virtual Result<std::string> device_id() const = 0;
  virtual Result<std::string> name() const = 0;
  virtual Result<bool> is_paired() const = 0;
  virtual Result<AsyncOpPtr<UnpairStatus>> unpair() = 0;
  virtual Result<CustomPairingPtr> custom_pairing() = 0;
  // Services of one UUID, asked of the phone (never from a cache).
  virtual Result<AsyncOpPtr<ServicesQuery>> gatt_services(const std::string& uuid) = 0;
  virtual Result<SessionPtr> gatt_session() = 0;
  // Whether the device is connected now.
  virtual Result<bool> is_connected() const = 0;
  // Handlers of a change of the connection status and of the phone's service table; they run on
  // a thread of the platform and must not wait. Answer a token.
  virtual Result<std::uint64_t> add_connection_status_changed(std::function<void()> handler) = 0;
  virtual Result<void> remove_connection_status_changed(std::uint64_t token) = 0;
  virtual Result<std::uint64_t> add_gatt_services_changed(std::function<void()> handler) = 0;
  virtual Result<void> remove_gatt_services_changed(std::uint64_t token) = 0;
  virtual void close() = 0;
};
using DevicePtr = std::shared_ptr<Device>;

class Platform {
 public:
  virtual ~Platform() = default;
  virtual Result<AsyncOpPtr<AdapterPtr>> default_adapter() = 0;
  virtual Result<WatcherPtr> create_watcher() = 0;
  virtual Result<AsyncOpPtr<DevicePtr>> device_from_address(std::uint64_t address) = 0;
  virtual Result<AsyncOpPtr<DevicePtr>> device_from_id(const std::string& device_id) = 0;
};

}  // namespace palisor::ble_helper::ble
