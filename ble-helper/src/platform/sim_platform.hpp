// An in-process Bluetooth platform on the program's clock: operations complete when the clock
// reaches their scripted time (or never, for a hang), cancellations can be refused, the radio's
// state is set by the script and advertisements are delivered to the started watcher on the
// caller's thread, as the system delivers them on threads of its own. Any thread.
#pragma once

#include "platform/platform.hpp"
#include "platform/clock/clock.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace palisor::ble_helper::ble {

// The error an operation answers after a successful cancel.
PlatformError operation_cancelled();

// An operation completed by the script or by the clock.
template <class T>
class SimOp final : public AsyncOp<T> {
 public:
  explicit SimOp(bool refuse_cancel = false) : refuse_cancel_(refuse_cancel) {}

  // Ends the operation with `value` (an error ends it in status Error); later ends are ignored.
  // `effect` runs only when this call ends it, before anyone can see the end.
  void complete(Result<T> value, const std::function<void()>& effect = {}) {
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex_);
      if (status_ != AsyncStatus::Started) return;
      if (effect) effect();
      status_ = value ? AsyncStatus::Completed : AsyncStatus::Error;
      value_ = std::move(value);
      handler = std::exchange(handler_, nullptr);
    }
    if (handler) handler();
  }
  // Completes after `delay` of the clock's time.
  void complete_after(clock::Clock& clock, clock::Duration delay, Result<T> value) {
    auto self = self_.lock();
    clock.call_after(delay, [self, value = std::move(value)]() mutable { self->complete(std::move(value)); });
  }
  int cancel_calls() const {
    std::lock_guard lock(mutex_);
    return cancels_;
  }
  static std::shared_ptr<SimOp> make(bool refuse_cancel = false) {
    auto op = std::make_shared<SimOp>(refuse_cancel);
    op->self_ = op;
    return op;
  }

  Result<AsyncStatus> status() override {
    std::lock_guard lock(mutex_);
    return status_;
  }
  Result<T> results() override {
    std::lock_guard lock(mutex_);
    if (status_ == AsyncStatus::Started) return std::unexpected(PlatformError{0x8000000E, "A method was called at an unexpected time."});
    if (status_ == AsyncStatus::Canceled) return std::unexpected(operation_cancelled());
    if (value_ && *value_ && is_null(**value_)) return std::unexpected(no_result_object());
    return *value_;
  }
  Result<void> on_completed(std::function<void()> handler) override {
    {
      std::lock_guard lock(mutex_);
      if (status_ == AsyncStatus::Started) {
        handler_ = std::move(handler);
        return {};
      }
    }
    handler();
    return {};
  }
  Result<void> cancel() override {
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex_);
      ++cancels_;
      if (refuse_cancel_) return std::unexpected(PlatformError{0x80004005, "Unspecified error"});
      if (status_ != AsyncStatus::Started) return {};
      status_ = AsyncStatus::Canceled;
      handler = std::exchange(handler_, nullptr);
    }
    if (handler) handler();
    return {};
  }

 private:
  template <class U>
  static bool is_null(const std::shared_ptr<U>& p) { return p == nullptr; }
  template <class U>
  static bool is_null(const U&) { return false; }

  mutable std::mutex mutex_;
  bool refuse_cancel_;
  AsyncStatus status_ = AsyncStatus::Started;
  std::optional<Result<T>> value_;
  std::function<void()> handler_;
  int cancels_ = 0;
  std::weak_ptr<SimOp> self_;
};

// When an operation of the script ends: after a delay of the clock with a value, or never.
struct SimTiming {
  bool hangs = false;
  bool refuse_cancel = false;
  clock::Duration delay{};
};

// A characteristic of a simulated phone: records every value written (or hands it to its sink,
// which then keeps it: the program's radio sends it to the peer) and answers each write with the
// scripted status.
// Its CCCD: how many descriptors the lookup lists (or the lookup's error), whether setting their
// protection fails, and the status of the subscription write.
struct SimCccd {
  std::optional<PlatformError> lookup_error;
  int descriptors = 1;
  std::optional<PlatformError> protection_error;
  GattStatus subscribe_status = 0;
};

class SimCharacteristic final : public GattCharacteristic {
 public:
  explicit SimCharacteristic(GattWriteResult answer = {}, SimCccd cccd = {}) : answer_(answer), cccd_(cccd) {}
  std::vector<std::vector<std::uint8_t>> writes() const;
  bool encryption_required() const;
  int subscriptions() const;
  int protected_descriptors() const;

  Result<void> require_encryption() override;
  Result<AsyncOpPtr<GattWriteResult>> write_with_response(std::vector<std::uint8_t> value) override;
  Result<AsyncOpPtr<DescriptorsQuery>> descriptors(const std::string& uuid) override;
  Result<AsyncOpPtr<GattStatus>> subscribe_notify() override;
  Result<std::uint64_t> add_value_changed(std::function<void(Result<std::vector<std::uint8_t>>)> handler) override;
  Result<void> remove_value_changed(std::uint64_t token) override;
  // Delivers a value to the registered handlers on the caller's thread, as the phone notifies.
  void notify(Result<std::vector<std::uint8_t>> value);
  // Delivers each value in turn, as notify does, taking the handlers once for all of them.
  void notify_all(std::vector<std::vector<std::uint8_t>> values);
  int value_handlers() const;
  // How later writes are answered.
  void set_answer(GattWriteResult answer);
  // While held, writes are recorded but stay unanswered until released.
  void hold_writes(bool hold);
  // Receives each written value on the writer's thread, outside the lock, in place of writes().
  void set_write_sink(std::function<void(const std::vector<std::uint8_t>&)> sink);

 private:
  using ValueHandler = std::function<void(Result<std::vector<std::uint8_t>>)>;
  std::vector<std::shared_ptr<const ValueHandler>> handlers_now() const;
  std::map<std::uint64_t, std::shared_ptr<const ValueHandler>> value_handlers_;
  std::uint64_t last_token_ = 0;
  mutable std::mutex mutex_;
  GattWriteResult answer_;
  SimCccd cccd_;
  bool encrypted_ = false;
  int subscriptions_ = 0;
  std::shared_ptr<std::atomic<int>> protected_ = std::make_shared<std::atomic<int>>(0);
  std::vector<std::vector<std::uint8_t>> writes_;
  bool hold_ = false;
  std::vector<std::shared_ptr<SimOp<GattWriteResult>>> held_;
  // Shared, so each write takes it without copying the callable.
  using WriteSink = std::function<void(const std::vector<std::uint8_t>&)>;
  std::shared_ptr<const WriteSink> write_sink_;
};

// One instance of a simulated phone's service: its ATT handle and characteristics by UUID.
class SimService final : public GattService {
 public:
  explicit SimService(std::uint16_t handle) : handle_(handle) {}
  void add(const std::string& uuid, std::shared_ptr<SimCharacteristic> characteristic);
  bool closed() const;

  Result<std::uint16_t> attribute_handle() const override { return handle_; }
  Result<AsyncOpPtr<CharacteristicsQuery>> characteristics(const std::string& uuid) override;
  Result<void> close() override;

 private:
  mutable std::mutex mutex_;
  std::uint16_t handle_;
  std::map<std::string, std::vector<CharacteristicPtr>> by_uuid_;
  bool closed_ = false;
};

// A simulated phone's connection as its device objects see it: the status, the handlers of its
// changes and of service-table changes, which run on the caller's thread as the phone acts.
class SimConnection {
 public:
  // Sets the status (an error makes reads fail) and runs the status handlers.
  void set_connected(Result<bool> connected);
  // Runs the service-table handlers (the phone changed its services).
  void change_services();
  Result<bool> connected() const;
  // Makes the next registrations of either handler fail.
  void fail_registrations(std::optional<PlatformError> error);
  // Registrations in place, of both kinds.
  int handlers() const;

  Result<std::uint64_t> add(bool services, std::function<void()> handler);
  Result<void> remove(bool services, std::uint64_t token);

 private:
  mutable std::mutex mutex_;
  Result<bool> connected_ = true;
  std::optional<PlatformError> registration_error_;
  std::uint64_t last_token_ = 0;
  std::map<std::uint64_t, std::function<void()>> status_handlers_, services_handlers_;
};

// A simulated phone's GATT side: what each service query answers (the last entry answers every
// later query) and the session's MaxPduSize.
struct SimGatt {
  struct Answer {
    std::optional<PlatformError> error;  // the query fails with this
    GattStatus status = 0;
    std::vector<std::shared_ptr<SimService>> services;
  };
  std::vector<Answer> answers;
  Result<std::uint16_t> max_pdu = std::uint16_t{185};
  bool can_maintain = true;
  int queries = 0;               // guarded by the platform's lock
  int maintained = 0;            // sessions asked to keep the connection; guarded the same way
  int sessions_open = 0;         // opened and not yet closed; guarded the same way
  std::shared_ptr<SimConnection> connection = std::make_shared<SimConnection>();
};

// A device's pairing ceremony: the platform asks with `requested_kind` (none: asks nothing);
// ConfirmOnly (1) and ConfirmPinMatch (8) are answered by accepting, after which the ceremony ends
// with `status` after `timing`; an unanswered request or `timing.hangs` never ends.
struct SimPairing {
  std::optional<PairingKinds> requested_kind = 8;
  PairingStatus status = 0;
  SimTiming timing;
  std::shared_ptr<int> ceremonies = std::make_shared<int>(0);  // how many started
  std::shared_ptr<int> handlers = std::make_shared<int>(0);    // registrations in place
};

// One advertising or paired device of the script.
struct SimDevice {
  SimPairing pairing;
  std::shared_ptr<SimGatt> gatt;  // none: the device offers no services
  std::string device_id;
  std::optional<std::string> name;  // absent: the name cannot be read
  bool paired = true;
  UnpairStatus unpair_status = 0;
  SimTiming lookup;
  SimTiming unpair_timing;
};

struct SimAdvert {
  std::uint64_t address = 0;
  std::optional<std::string> local_name;                // absent: unreadable
  std::optional<std::vector<std::string>> service_uuids;  // absent: unreadable
};

// The script of the adapter and its radio.
struct SimAdapterScript {
  bool pending = false;  // the adapter lookups wait for set_adapter_script
  std::optional<PlatformError> call_error;  // default_adapter() itself fails
  SimTiming timing;
  bool present = true;                        // false: completes without an adapter
  std::optional<PlatformError> lookup_error;  // the operation ends with this error
  Result<bool> low_energy = true;
  std::optional<PlatformError> radio_call_error;
  SimTiming radio_timing;
  Result<RadioPower> radio_state = 0;
  std::optional<PlatformError> handler_error;
};

class SimPlatform final : public Platform {
 public:
  SimPlatform(clock::Clock& clock, SimAdapterScript script);
  ~SimPlatform() override;

  // Replaces the adapter's script; lookups waiting for it (a pending script) end as it says.
  void set_adapter_script(SimAdapterScript script);
  // Sets the radio's state (an error makes reads fail) and calls its state-change handlers.
  void set_radio_state(Result<RadioPower> state);
  int radio_handlers() const;
  // Adds a device that lookups by address or id find.
  void add_device(std::uint64_t address, SimDevice device);
  // Delivers an advertisement to the handlers of every started watcher; false when none listens.
  bool advertise(const SimAdvert& advert);
  // Makes creating or starting the next watchers fail.
  void fail_watcher_start(std::optional<PlatformError> error);
  int watchers_listening() const;
  // Receives a line for what the helper does on the radio: "scan on" and "scan off" when the
  // first watcher starts and the last one stops listening, "lookup <address>" for each device
  // lookup by address (hexadecimal). Called on the calling thread, outside every lock.
  void set_activity_sink(std::function<void(const std::string&)> sink);
  int lookups() const;
  std::vector<std::string> unpaired() const;
  // Changes the script of the device with `device_id` under the platform's lock (later lookups
  // see the change); false when there is none.
  bool update_device(const std::string& device_id, const std::function<void(SimDevice&)>& change);

  Result<AsyncOpPtr<AdapterPtr>> default_adapter() override;
  Result<WatcherPtr> create_watcher() override;
  Result<AsyncOpPtr<DevicePtr>> device_from_address(std::uint64_t address) override;
  Result<AsyncOpPtr<DevicePtr>> device_from_id(const std::string& device_id) override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace palisor::ble_helper::ble
