/*
 * Simulates a Bluetooth LE platform in memory, answering each call from scripted values instead of
 * hardware. Adapter, radio, watcher and device objects hold one Shared state, so they keep working
 * after the SimPlatform that made them is gone. A call reads its script under a lock and then
 * returns an operation that ends at once, after a delay on the given clock, or stays open. The
 * driving side changes the state and then calls the registered handlers. Handlers and activity
 * reports run with the lock released, so they may call back into the platform.
 */
#include "platform/sim_platform.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace palisor::ble_helper::ble {

PlatformError operation_cancelled() { return PlatformError{0x800704C7, "The operation was canceled by the user."}; }

namespace {

// The value is fixed when the call is made, so a later script change does not alter what a delayed
// operation delivers. `hangs` is tested first, and a delay set beside it has no effect.
template <class T>
std::shared_ptr<SimOp<T>> scripted(clock::Clock& clock, const SimTiming& timing, Result<T> value) {
  auto op = SimOp<T>::make(timing.refuse_cancel);
  if (timing.hangs) return op;
  // A zero or negative delay ends the operation before it is returned, so no clock step is needed.
  if (timing.delay <= clock::Duration::zero()) {
    op->complete(std::move(value));
  } else {
    op->complete_after(clock, timing.delay, std::move(value));
  }
  return op;
}

}  // namespace

// The state behind the platform and the objects it hands out. The clock is held by reference and
// must outlive all of them, not just the SimPlatform.
struct SimPlatform::Shared {
  explicit Shared(clock::Clock& c, SimAdapterScript s) : clock(c), script(std::move(s)) {}
  clock::Clock& clock;
  mutable std::mutex mutex;
  SimAdapterScript script;
  // One counter serves radio tokens, received tokens, pairing tokens and watcher ids. It is raised
  // before use, so the first value handed out is 1 and a watcher's initial id of 0 matches no
  // entry.
  std::uint64_t last_token = 0;
  std::map<std::uint64_t, std::function<void()>> radio_handlers;
  std::map<std::uint64_t, SimDevice> by_address;
  std::optional<PlatformError> watcher_error;
  std::map<std::uint64_t, ReceivedHandler> listening;  // handlers of started watchers
  // Counts device_from_address calls, found or not; device_from_id does not raise it.
  int lookups = 0;
  std::vector<std::string> unpaired;
  std::function<void(const std::string&)> activity;
  std::vector<std::shared_ptr<SimOp<AdapterPtr>>> waiting_adapters;  // lookups of a pending script

  // Starts or stops listening under the lock; answers the activity line to report after it.
  std::optional<std::string> listen(std::uint64_t id, ReceivedHandler handler) {
    // Read before the insertion, so only the first listener switches the scan on. With two
    // watchers, the first start answers "scan on", the second answers nothing, the first stop
    // answers nothing and the second stop answers "scan off".
    const bool was_empty = listening.empty();
    listening.emplace(id, std::move(handler));
    if (was_empty && activity) return std::string("scan on");
    return std::nullopt;
  }
  std::optional<std::string> unlisten(std::uint64_t id) {
    // An id that is not listening erases 0 entries and ends here, so a second stop, or the stop of
    // a watcher without a handler, cannot report "scan off" again.
    if (listening.erase(id) == 0 || !listening.empty() || !activity) return std::nullopt;
    return std::string("scan off");
  }
  // Must be called without the lock, because it takes the same non-recursive mutex to copy the
  // sink. The copy is called after the lock is released, so the sink may use the platform.
  void report(const std::optional<std::string>& line) {
    if (!line) return;
    std::function<void(const std::string&)> sink;
    {
      std::lock_guard lock(mutex);
      sink = activity;
    }
    if (sink) sink(*line);
  }
};

namespace {

// Reads the shared script at each call, so a radio obtained earlier also sees later
// set_radio_state changes.
class SimRadio final : public Radio {
 public:
  explicit SimRadio(std::shared_ptr<SimPlatform::Shared> shared) : shared_(std::move(shared)) {}
  Result<RadioPower> state() override {
    std::lock_guard lock(shared_->mutex);
    return shared_->script.radio_state;
  }
  Result<std::uint64_t> add_state_changed(std::function<void()> handler) override {
    std::lock_guard lock(shared_->mutex);
    // A scripted error refuses the registration before a token is used or the handler stored.
    if (shared_->script.handler_error) return std::unexpected(*shared_->script.handler_error);
    const std::uint64_t token = ++shared_->last_token;
    shared_->radio_handlers.emplace(token, std::move(handler));
    return token;
  }
  Result<void> remove_state_changed(std::uint64_t token) override {
    std::lock_guard lock(shared_->mutex);
    // An unknown token erases nothing and still succeeds. set_radio_state calls copies of the
    // handlers, so a removal made while it runs counts from the next change.
    shared_->radio_handlers.erase(token);
    return {};
  }

 private:
  std::shared_ptr<SimPlatform::Shared> shared_;
};

class SimAdapter final : public Adapter {
 public:
  explicit SimAdapter(std::shared_ptr<SimPlatform::Shared> shared) : shared_(std::move(shared)) {}
  Result<bool> is_low_energy_supported() override {
    std::lock_guard lock(shared_->mutex);
    return shared_->script.low_energy;
  }
  Result<AsyncOpPtr<RadioPtr>> get_radio() override {
    SimTiming timing;
    {
      std::lock_guard lock(shared_->mutex);
      // This error fails the call itself, with no operation returned; the timing below applies
      // only to a call that got through.
      if (shared_->script.radio_call_error) return std::unexpected(*shared_->script.radio_call_error);
      timing = shared_->script.radio_timing;
    }
    RadioPtr radio = std::make_shared<SimRadio>(shared_);
    return scripted<RadioPtr>(shared_->clock, timing, radio);
  }

 private:
  std::shared_ptr<SimPlatform::Shared> shared_;
};

// A field the advert does not carry is answered with an error, not an empty value, so a caller can
// tell a missing name from an empty one.
class SimAdvertisement final : public Advertisement {
 public:
  explicit SimAdvertisement(const SimAdvert& advert) : advert_(advert) {}
  Result<std::string> local_name() const override {
    if (!advert_.local_name) return std::unexpected(PlatformError{0x80004005, "Unspecified error"});
    return *advert_.local_name;
  }
  Result<std::vector<std::string>> service_uuids() const override {
    if (!advert_.service_uuids) return std::unexpected(PlatformError{0x80004005, "Unspecified error"});
    return *advert_.service_uuids;
  }

 private:
  SimAdvert advert_;
};

class SimReceived final : public AdvertisementReceived {
 public:
  // The advert is copied into its own shared object, so a handler may keep the advertisement after
  // the event object is gone.
  explicit SimReceived(const SimAdvert& advert) : advert_(std::make_shared<SimAdvertisement>(advert)), address_(advert.address) {}
  Result<std::shared_ptr<const Advertisement>> advertisement() const override { return advert_; }
  Result<std::uint64_t> address() const override { return address_; }

 private:
  std::shared_ptr<const Advertisement> advert_;
  std::uint64_t address_;
};

// Delivers adverts only while its handler is in the shared `listening` map. Call add_received
// before start: start enters the handler held at that moment.
class SimWatcher final : public AdvertisementWatcher {
 public:
  explicit SimWatcher(std::shared_ptr<SimPlatform::Shared> shared) : shared_(std::move(shared)) {}
  // Stopping here takes the handler out of `listening`, which would otherwise still be called
  // after the watcher is gone, and lets the last watcher report "scan off".
  ~SimWatcher() override { (void)stop(); }
  Result<void> set_active_scanning() override { return {}; }
  Result<std::uint64_t> add_received(ReceivedHandler handler) override {
    std::lock_guard lock(shared_->mutex);
    handler_ = std::move(handler);
    return ++shared_->last_token;
  }
  Result<void> remove_received(std::uint64_t) override {
    std::optional<std::string> line;
    {
      std::lock_guard lock(shared_->mutex);
      handler_ = nullptr;
      // `listening` has its own copy of the handler, so clearing handler_ alone would not end
      // delivery. A stop that follows finds the id already erased and reports nothing.
      if (started_) line = shared_->unlisten(id_);
    }
    shared_->report(line);
    return {};
  }
  Result<void> start() override {
    std::optional<std::string> line;
    {
      std::lock_guard lock(shared_->mutex);
      // Tested before started_ is set, so a refused start leaves the watcher's state as it was and
      // reports no scan.
      if (shared_->watcher_error) return std::unexpected(*shared_->watcher_error);
      started_ = true;
      // Each start takes a new id, so an entry is never confused with one from an earlier run.
      id_ = ++shared_->last_token;
      if (handler_) line = shared_->listen(id_, handler_);
    }
    shared_->report(line);
    return {};
  }
  Result<void> stop() override {
    std::optional<std::string> line;
    {
      std::lock_guard lock(shared_->mutex);
      // The line is worked out under the lock but reported after it, since report locks the mutex
      // itself. Stopping a watcher that never started is a successful no-op.
      if (started_) line = shared_->unlisten(id_);
      started_ = false;
    }
    shared_->report(line);
    return {};
  }

 private:
  std::shared_ptr<SimPlatform::Shared> shared_;
  ReceivedHandler handler_;
  bool started_ = false;
  std::uint64_t id_ = 0;
};

// Lives only for the handler call inside pair, which reads `accepted` when the handler returns;
// the handler must not keep a reference to it.
class SimPairingRequest final : public PairingRequest {
 public:
  explicit SimPairingRequest(PairingKinds kind) : kind_(kind) {}
  Result<PairingKinds> kind() const override { return kind_; }
  Result<void> accept() override {
    accepted = true;
    return {};
  }
  bool accepted = false;

 private:
  PairingKinds kind_;
};

class SimCustomPairing final : public CustomPairing {
 public:
  SimCustomPairing(std::shared_ptr<SimPlatform::Shared> shared, SimPairing script)
      : shared_(std::move(shared)), script_(std::move(script)) {}
  Result<std::uint64_t> add_pairing_requested(PairingRequestedHandler handler) override {
    std::lock_guard lock(shared_->mutex);
    handler_ = std::move(handler);
    ++*script_.handlers;
    return ++shared_->last_token;
  }
  Result<void> remove_pairing_requested(std::uint64_t) override {
    std::lock_guard lock(shared_->mutex);
    // Lowers the count only when a handler is held, so a repeated removal does not count twice.
    if (handler_) --*script_.handlers;
    handler_ = nullptr;
    return {};
  }
  // Runs the pairing handler on the caller's thread before returning, on a copy taken under the
  // lock. The kinds and protection level passed in do not affect the result; the script decides
  // it.
  Result<AsyncOpPtr<PairingStatus>> pair(PairingKinds, std::int32_t) override {
    PairingRequestedHandler handler;
    {
      std::lock_guard lock(shared_->mutex);
      ++*script_.ceremonies;
      handler = handler_;
    }
    // With no requested kind there is nothing to confirm, so the ceremony counts as answered and
    // follows the scripted timing.
    bool answered = !script_.requested_kind;
    if (script_.requested_kind && handler) {
      SimPairingRequest request(*script_.requested_kind);
      (void)handler(request);
      answered = request.accepted;
    }
    SimTiming timing = script_.timing;
    // A request that no handler accepted leaves the operation hanging, whatever delay is scripted.
    // For example, a 0 delay with a requested kind and no handler still does not complete.
    if (!answered) timing.hangs = true;
    return scripted<PairingStatus>(shared_->clock, timing, script_.status);
  }

 private:
  std::shared_ptr<SimPlatform::Shared> shared_;
  SimPairing script_;
  PairingRequestedHandler handler_;
};

// Works on the copy of the SimDevice taken at lookup, so update_device and add_device reach only
// devices looked up later. The `gatt` object is shared through its pointer, so changes inside it
// are seen at once.
class SimBleDevice final : public Device {
 public:
  SimBleDevice(std::shared_ptr<SimPlatform::Shared> shared, SimDevice device)
      : shared_(std::move(shared)), device_(std::move(device)) {}
  Result<std::string> device_id() const override { return device_.device_id; }
  Result<std::string> name() const override {
    if (!device_.name) return std::unexpected(PlatformError{0x80004005, "Unspecified error"});
    return *device_.name;
  }
  // Answers the value copied at lookup; a completed unpair on this object does not change it.
  Result<bool> is_paired() const override { return device_.paired; }
  // The device counts as unpaired once the operation completes with success, as the system
  // removes the bond only then; a hung or cancelled unpair leaves it bonded.
  Result<AsyncOpPtr<UnpairStatus>> unpair() override {
    // Built without scripted(), because the completion has to carry the step that records the
    // device as unpaired.
    const SimTiming& timing = device_.unpair_timing;
    auto op = SimOp<UnpairStatus>::make(timing.refuse_cancel);
    // Captures the shared state and the operation by value, so a delayed finish still works when
    // the device object has been dropped.
    auto finish = [shared = shared_, op, id = device_.device_id, status = device_.unpair_status] {
      // Statuses 0 and 1 count as removing the bond. A status of 2, say, completes the operation
      // but leaves the id out of `unpaired`.
      const bool removes = status == 0 || status == 1;
      op->complete(status, [&] {
        if (!removes) return;
        // Taken inside the completion, so finish must never be run with this lock held.
        std::lock_guard lock(shared->mutex);
        shared->unpaired.push_back(id);
      });
    };
    if (timing.hangs) return AsyncOpPtr<UnpairStatus>(op);
    if (timing.delay <= clock::Duration::zero()) {
      finish();
    } else {
      shared_->clock.call_after(timing.delay, std::move(finish));
    }
    return AsyncOpPtr<UnpairStatus>(op);
  }
  Result<CustomPairingPtr> custom_pairing() override {
    return CustomPairingPtr(std::make_shared<SimCustomPairing>(shared_, device_.pairing));
  }
  Result<AsyncOpPtr<ServicesQuery>> gatt_services(const std::string&) override {
    SimGatt::Answer answer;
    {
      std::lock_guard lock(shared_->mutex);
      if (device_.gatt && !device_.gatt->answers.empty()) {
        // Successive queries walk the scripted answers and then repeat the last one. With two
        // answers, queries 1, 2 and 3 get indexes 0, 1 and 1. The emptiness test above keeps
        // size() - 1 from wrapping.
        const std::size_t at = std::min<std::size_t>(static_cast<std::size_t>(device_.gatt->queries),
                                                     device_.gatt->answers.size() - 1);
        ++device_.gatt->queries;
        answer = device_.gatt->answers[at];
      }
    }
    // The scripted error arrives as the operation's result, while the call itself succeeds.
    if (answer.error) return scripted<ServicesQuery>(shared_->clock, SimTiming{}, std::unexpected(*answer.error));
    ServicesQuery query{answer.status, {}};
    for (auto& service : answer.services) query.services.push_back(service);
    return scripted<ServicesQuery>(shared_->clock, SimTiming{}, std::move(query));
  }
  Result<SessionPtr> gatt_session() override {
    if (!device_.gatt) return std::unexpected(PlatformError{0x80070490, "Element not found."});
    {
      std::lock_guard lock(shared_->mutex);
      // Raised here and lowered by the session's first close. Dropping a session without closing
      // it does not lower the count, so it shows sessions still left open.
      ++device_.gatt->sessions_open;
    }
    return SessionPtr(std::make_shared<SimSession>(shared_, device_.gatt));
  }
  Result<bool> is_connected() const override {
    // A device without GATT data is simply not connected; registering a handler on it is an error,
    // and removing one succeeds as a no-op.
    if (!device_.gatt) return false;
    return device_.gatt->connection->connected();
  }
  Result<std::uint64_t> add_connection_status_changed(std::function<void()> handler) override {
    if (!device_.gatt) return std::unexpected(PlatformError{0x80070490, "Element not found."});
    // The flag picks the handler list: false for connection status, true for changed services. The
    // removal must pass the same flag.
    return device_.gatt->connection->add(false, std::move(handler));
  }
  Result<void> remove_connection_status_changed(std::uint64_t token) override {
    if (!device_.gatt) return {};
    return device_.gatt->connection->remove(false, token);
  }
  Result<std::uint64_t> add_gatt_services_changed(std::function<void()> handler) override {
    if (!device_.gatt) return std::unexpected(PlatformError{0x80070490, "Element not found."});
    return device_.gatt->connection->add(true, std::move(handler));
  }
  Result<void> remove_gatt_services_changed(std::uint64_t token) override {
    if (!device_.gatt) return {};
    return device_.gatt->connection->remove(true, token);
  }
  void close() override {}

 private:
  class SimSession final : public GattSession {
   public:
    SimSession(std::shared_ptr<SimPlatform::Shared> shared, std::shared_ptr<SimGatt> gatt)
        : shared_(std::move(shared)), gatt_(std::move(gatt)) {}
    Result<std::uint16_t> max_pdu_size() const override {
      std::lock_guard lock(shared_->mutex);
      return gatt_->max_pdu;
    }
    Result<bool> can_maintain_connection() const override {
      std::lock_guard lock(shared_->mutex);
      return gatt_->can_maintain;
    }
    Result<void> set_maintain_connection(bool on) override {
      std::lock_guard lock(shared_->mutex);
      // Counts requests to keep the connection; turning it off does not lower the number.
      if (on) ++gatt_->maintained;
      return {};
    }
    Result<void> close() override {
      std::lock_guard lock(shared_->mutex);
      // Only the first close lowers the count, so closing twice cannot take it below the real
      // number of open sessions.
      if (!closed_) --gatt_->sessions_open;
      closed_ = true;
      return {};
    }

   private:
    std::shared_ptr<SimPlatform::Shared> shared_;
    std::shared_ptr<SimGatt> gatt_;
    bool closed_ = false;  // guarded by the platform's lock
  };

  std::shared_ptr<SimPlatform::Shared> shared_;
  SimDevice device_;
};

}  // namespace

// Stores the new value before calling the handlers, so a handler that asks connected() gets it.
// Handlers are called even when the value is unchanged, and the value may itself be an error.
void SimConnection::set_connected(Result<bool> connected) {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(mutex_);
    connected_ = std::move(connected);
    for (auto& [token, handler] : status_handlers_) handlers.push_back(handler);
  }
  for (auto& handler : handlers) handler();
}

// Changes no state here; it only tells the handlers, which must query the services again to see
// what is different.
void SimConnection::change_services() {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(mutex_);
    for (auto& [token, handler] : services_handlers_) handlers.push_back(handler);
  }
  for (auto& handler : handlers) handler();
}

Result<bool> SimConnection::connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

// Affects later registrations only, those already made stay; an empty error lets registrations
// succeed again.
void SimConnection::fail_registrations(std::optional<PlatformError> error) {
  std::lock_guard lock(mutex_);
  registration_error_ = std::move(error);
}

int SimConnection::handlers() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(status_handlers_.size() + services_handlers_.size());
}

// Both handler lists draw tokens from one counter, so a token is unique across them, but remove
// only searches the list its flag names.
Result<std::uint64_t> SimConnection::add(bool services, std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  if (registration_error_) return std::unexpected(*registration_error_);
  (services ? services_handlers_ : status_handlers_).emplace(++last_token_, std::move(handler));
  return last_token_;
}

Result<void> SimConnection::remove(bool services, std::uint64_t token) {
  std::lock_guard lock(mutex_);
  (services ? services_handlers_ : status_handlers_).erase(token);
  return {};
}

std::vector<std::vector<std::uint8_t>> SimCharacteristic::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}
bool SimCharacteristic::encryption_required() const {
  std::lock_guard lock(mutex_);
  return encrypted_;
}
Result<void> SimCharacteristic::require_encryption() {
  std::lock_guard lock(mutex_);
  encrypted_ = true;
  return {};
}
// Passes the value to the sink, or records it when none is set, and then completes with the
// scripted answer unless writes are held.
Result<AsyncOpPtr<GattWriteResult>> SimCharacteristic::write_with_response(std::vector<std::uint8_t> value) {
  GattWriteResult answer;
  auto op = SimOp<GattWriteResult>::make();
  std::shared_ptr<const WriteSink> sink;
  bool held = false;
  {
    std::lock_guard lock(mutex_);
    sink = write_sink_;
    if (!sink) writes_.push_back(value);
    answer = answer_;
    held = hold_;
    // Queued under the same lock that read hold_, so a concurrent hold_writes(false) either finds
    // this operation in the queue or was already seen here. No write is left behind.
    if (held) held_.push_back(op);
  }
  // Called before the operation completes, so the sink has seen the write by the time the writer
  // gets its response.
  if (sink && *sink) (*sink)(value);
  if (!held) op->complete(answer);
  return AsyncOpPtr<GattWriteResult>(op);
}

// Applies to later writes and also to those currently held, which take their answer on release.
void SimCharacteristic::set_answer(GattWriteResult answer) {
  std::lock_guard lock(mutex_);
  answer_ = answer;
}

// Held writes get the answer in force when they are released. A write held under a success answer,
// followed by set_answer with a failure and hold_writes(false), ends with the failure.
void SimCharacteristic::hold_writes(bool hold) {
  std::vector<std::shared_ptr<SimOp<GattWriteResult>>> released;
  GattWriteResult answer;
  {
    std::lock_guard lock(mutex_);
    hold_ = hold;
    // Emptying the queue while taking it ensures each operation is completed from here once.
    // Completion waits until the lock is released, as it may lead to another write.
    if (!hold) released = std::exchange(held_, {});
    answer = answer_;
  }
  for (auto& op : released) op->complete(answer);
}

void SimCharacteristic::set_write_sink(std::function<void(const std::vector<std::uint8_t>&)> sink) {
  std::lock_guard lock(mutex_);
  // The shared pointer lets a writer take the sink cheaply under the lock and keeps it alive
  // through a call even if it is replaced meanwhile.
  write_sink_ = std::make_shared<const WriteSink>(std::move(sink));
}

int SimCharacteristic::subscriptions() const {
  std::lock_guard lock(mutex_);
  return subscriptions_;
}
int SimCharacteristic::protected_descriptors() const {
  std::lock_guard lock(mutex_);
  return protected_->load();
}

namespace {

// The count is shared with the characteristic and atomic, because a descriptor raises it without
// the characteristic's lock and may outlive it.
class SimDescriptor final : public GattDescriptor {
 public:
  SimDescriptor(std::optional<PlatformError> error, std::shared_ptr<std::atomic<int>> count) : error_(std::move(error)), count_(std::move(count)) {}
  Result<void> require_encryption() override {
    if (error_) return std::unexpected(*error_);
    ++*count_;
    return {};
  }

 private:
  std::optional<PlatformError> error_;
  std::shared_ptr<std::atomic<int>> count_;
};

}  // namespace

Result<AsyncOpPtr<DescriptorsQuery>> SimCharacteristic::descriptors(const std::string&) {
  auto op = SimOp<DescriptorsQuery>::make();
  std::lock_guard lock(mutex_);
  // Completing under the lock runs no caller code, since the operation has not been handed out
  // yet.
  if (cccd_.lookup_error) {
    op->complete(std::unexpected(*cccd_.lookup_error));
  } else {
    DescriptorsQuery query;
    // A scripted count of 0 gives a successful query with an empty list, which differs from a
    // lookup error.
    for (int i = 0; i < cccd_.descriptors; ++i) {
      query.descriptors.push_back(DescriptorPtr(std::make_shared<SimDescriptor>(cccd_.protection_error, protected_)));
    }
    op->complete(std::move(query));
  }
  return AsyncOpPtr<DescriptorsQuery>(op);
}

Result<AsyncOpPtr<GattStatus>> SimCharacteristic::subscribe_notify() {
  auto op = SimOp<GattStatus>::make();
  GattStatus status = 0;
  {
    std::lock_guard lock(mutex_);
    status = cccd_.subscribe_status;
    // Only status 0 counts as a subscription. Another status is still delivered as the operation's
    // value, not as an error.
    if (status == 0) ++subscriptions_;
  }
  op->complete(status);
  return AsyncOpPtr<GattStatus>(op);
}

Result<std::uint64_t> SimCharacteristic::add_value_changed(std::function<void(Result<std::vector<std::uint8_t>>)> handler) {
  std::lock_guard lock(mutex_);
  value_handlers_.emplace(++last_token_, std::make_shared<const ValueHandler>(std::move(handler)));
  return last_token_;
}
Result<void> SimCharacteristic::remove_value_changed(std::uint64_t token) {
  std::lock_guard lock(mutex_);
  value_handlers_.erase(token);
  return {};
}
// Gives a snapshot that is used with the lock released. A handler may add or remove handlers
// during its call; one removed meanwhile stays alive until the snapshot is dropped.
std::vector<std::shared_ptr<const SimCharacteristic::ValueHandler>> SimCharacteristic::handlers_now() const {
  // The handlers are shared, not copied, so a notification allocates nothing for them.
  std::vector<std::shared_ptr<const ValueHandler>> handlers;
  std::lock_guard lock(mutex_);
  handlers.reserve(value_handlers_.size());
  for (auto& [token, handler] : value_handlers_) handlers.push_back(handler);
  return handlers;
}
void SimCharacteristic::notify(Result<std::vector<std::uint8_t>> value) {
  // With three handlers, the first two get copies and the third gets the moved value. The loop
  // compares i + 1 with the size because size() - 1 would wrap for an empty list.
  const auto handlers = handlers_now();
  // The last handler takes the value itself.
  for (std::size_t i = 0; i + 1 < handlers.size(); ++i) (*handlers[i])(value);
  if (!handlers.empty()) (*handlers.back())(std::move(value));
}
void SimCharacteristic::notify_all(std::vector<std::vector<std::uint8_t>> values) {
  // One snapshot serves the whole batch, so a handler added or removed during it takes effect from
  // the next batch. Each value goes to all handlers before the next value is sent.
  const auto handlers = handlers_now();
  // Needed because back() below must not be called on an empty vector.
  if (handlers.empty()) return;
  for (auto& value : values) {
    for (std::size_t i = 0; i + 1 < handlers.size(); ++i) (*handlers[i])(value);
    (*handlers.back())(std::move(value));
  }
}
int SimCharacteristic::value_handlers() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(value_handlers_.size());
}

void SimService::add(const std::string& uuid, std::shared_ptr<SimCharacteristic> characteristic) {
  std::lock_guard lock(mutex_);
  // Characteristics with the same uuid are kept side by side in the order added, and a query
  // returns all of them.
  by_uuid_[uuid].push_back(std::move(characteristic));
}
bool SimService::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}
Result<AsyncOpPtr<CharacteristicsQuery>> SimService::characteristics(const std::string& uuid) {
  CharacteristicsQuery query;
  {
    std::lock_guard lock(mutex_);
    // An unknown uuid gives a successful, empty answer, not an error.
    if (auto it = by_uuid_.find(uuid); it != by_uuid_.end()) query.characteristics = it->second;
  }
  auto op = SimOp<CharacteristicsQuery>::make();
  op->complete(std::move(query));
  return AsyncOpPtr<CharacteristicsQuery>(op);
}
Result<void> SimService::close() {
  std::lock_guard lock(mutex_);
  // Only sets the flag that closed() reports; queries are still answered afterwards.
  closed_ = true;
  return {};
}

SimPlatform::SimPlatform(clock::Clock& clock, SimAdapterScript script)
    : shared_(std::make_shared<Shared>(clock, std::move(script))) {}
// Drops only the platform's own hold on Shared; objects already handed out keep theirs.
SimPlatform::~SimPlatform() = default;

// Stores the state first, so a handler that reads the radio gets the new one. Handlers run on the
// caller's thread, even when the state is unchanged.
void SimPlatform::set_radio_state(Result<RadioPower> state) {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->script.radio_state = std::move(state);
    for (auto& [token, handler] : shared_->radio_handlers) handlers.push_back(handler);
  }
  for (auto& handler : handlers) handler();
}

int SimPlatform::radio_handlers() const {
  std::lock_guard lock(shared_->mutex);
  return static_cast<int>(shared_->radio_handlers.size());
}

void SimPlatform::add_device(std::uint64_t address, SimDevice device) {
  std::lock_guard lock(shared_->mutex);
  // Replaces a device already at this address. Device objects handed out earlier keep their old
  // copy.
  shared_->by_address.insert_or_assign(address, std::move(device));
}

// Delivers on the caller's thread and answers whether a watcher was listening. An advert sent
// while none listens is dropped, not queued for a later start.
bool SimPlatform::advertise(const SimAdvert& advert) {
  std::vector<ReceivedHandler> handlers;
  {
    std::lock_guard lock(shared_->mutex);
    for (auto& [id, handler] : shared_->listening) handlers.push_back(handler);
  }
  const SimReceived received(advert);
  for (auto& handler : handlers) (void)handler(received);
  return !handlers.empty();
}

// Decides later starts only; watchers already listening go on. An empty error lets starts succeed
// again.
void SimPlatform::fail_watcher_start(std::optional<PlatformError> error) {
  std::lock_guard lock(shared_->mutex);
  shared_->watcher_error = std::move(error);
}

int SimPlatform::watchers_listening() const {
  std::lock_guard lock(shared_->mutex);
  return static_cast<int>(shared_->listening.size());
}

// A sink set while watchers are already listening gets no "scan on" for them, because that line is
// made only when the first one starts.
void SimPlatform::set_activity_sink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(shared_->mutex);
  shared_->activity = std::move(sink);
}

int SimPlatform::lookups() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->lookups;
}

std::vector<std::string> SimPlatform::unpaired() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->unpaired;
}

namespace {

// What an adapter lookup under `script` ends with.
Result<AdapterPtr> adapter_of(const std::shared_ptr<SimPlatform::Shared>& shared, const SimAdapterScript& script) {
  // The error is checked before presence, so it wins when both are scripted. An absent adapter is
  // a success with a null pointer, which callers must test for.
  if (script.lookup_error) return std::unexpected(*script.lookup_error);
  if (!script.present) return AdapterPtr{};
  return std::make_shared<SimAdapter>(shared);
}

}  // namespace

Result<AsyncOpPtr<AdapterPtr>> SimPlatform::default_adapter() {
  SimAdapterScript script;
  {
    std::lock_guard lock(shared_->mutex);
    // Checked under the lock that set_adapter_script uses to swap the queue, so a lookup is either
    // queued before the swap or sees the new script.
    if (shared_->script.pending) {
      auto op = SimOp<AdapterPtr>::make();
      shared_->waiting_adapters.push_back(op);
      return op;
    }
    script = shared_->script;
  }
  // Fails the call with no operation, while lookup_error comes through the operation after the
  // scripted timing.
  if (script.call_error) return std::unexpected(*script.call_error);
  return scripted<AdapterPtr>(shared_->clock, script.timing, adapter_of(shared_, script));
}

void SimPlatform::set_adapter_script(SimAdapterScript script) {
  std::vector<std::shared_ptr<SimOp<AdapterPtr>>> waiting;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->script = script;
    // A script that is itself still pending leaves the lookups waiting. Otherwise they are taken
    // out under the lock and completed after it, at once, whatever delay the new script has.
    if (!script.pending) waiting.swap(shared_->waiting_adapters);
  }
  // A lookup given up meanwhile (cancelled) ignores its end.
  for (auto& op : waiting) op->complete(adapter_of(shared_, script));
}

Result<WatcherPtr> SimPlatform::create_watcher() { return std::make_shared<SimWatcher>(shared_); }

Result<AsyncOpPtr<DevicePtr>> SimPlatform::device_from_address(std::uint64_t address) {
  std::optional<SimDevice> found;
  {
    std::lock_guard lock(shared_->mutex);
    ++shared_->lookups;
    if (auto it = shared_->by_address.find(address); it != shared_->by_address.end()) found = it->second;
  }
  // Sent outside the lock, since report takes it, and before the result is ready, for unknown
  // addresses too. Address 255 gives "lookup 0xff".
  shared_->report(fmt::format("lookup {:#x}", address));
  // An unknown address is a success with a null device, completed at once.
  if (!found) return scripted<DevicePtr>(shared_->clock, SimTiming{}, DevicePtr{});
  DevicePtr device = std::make_shared<SimBleDevice>(shared_, *found);
  return scripted<DevicePtr>(shared_->clock, found->lookup, device);
}

bool SimPlatform::update_device(const std::string& device_id, const std::function<void(SimDevice&)>& change) {
  // Held while `change` runs, so that function must not call the platform, which would lock the
  // same mutex again. Devices already handed out do not see the change.
  std::lock_guard lock(shared_->mutex);
  for (auto& [address, device] : shared_->by_address) {
    if (device.device_id != device_id) continue;
    change(device);
    return true;
  }
  return false;
}

// Unlike device_from_address, this neither counts nor reports a lookup, and it completes at once
// without using the device's scripted lookup timing.
Result<AsyncOpPtr<DevicePtr>> SimPlatform::device_from_id(const std::string& device_id) {
  std::optional<SimDevice> found;
  {
    std::lock_guard lock(shared_->mutex);
    for (auto& [address, device] : shared_->by_address) {
      if (device.device_id == device_id) found = device;
    }
  }
  if (!found) return scripted<DevicePtr>(shared_->clock, SimTiming{}, DevicePtr{});
  DevicePtr device = std::make_shared<SimBleDevice>(shared_, *found);
  return scripted<DevicePtr>(shared_->clock, SimTiming{}, device);
}

}  // namespace palisor::ble_helper::ble
