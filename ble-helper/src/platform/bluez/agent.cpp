/*
 * Pairs a device through BlueZ and answers the questions BlueZ asks meanwhile. BluezPairing::pair
 * starts a Ceremony, which has the Agent registered, calls Device1.Pair and completes the
 * operation from the reply or from the Bonded property, whichever comes first. BlueZ's agent calls
 * arrive in Agent::handle, which passes them to the handlers added for that device path.
 * Ceremonies are counted so that one registration serves them together. The registration state,
 * the count and the pending requests belong to the bus thread, while the handler map has a mutex.
 */
#include "platform/bluez/agent.hpp"

#include "platform/bluez/bus_op.hpp"
#include "platform/bluez/errors.hpp"

#include <algorithm>
#include <cerrno>
#include <future>

namespace palisor::ble_helper::ble::bluez {
namespace {

constexpr PairingKinds kConfirmOnly = 1;
constexpr PairingKinds kDisplayPin = 2;
constexpr PairingKinds kProvidePin = 4;
constexpr PairingKinds kConfirmPinMatch = 8;
constexpr const char* kRejected = "org.bluez.Error.Rejected";
// Requests left unanswered that the agent holds until the ceremony ends; a further one is
// rejected at once, so a caller cannot grow them without bound.
constexpr std::size_t kPendingLimit = 16;

// AuthorizeService is exported but has no kind here, so handle rejects it as not authorized.
std::optional<PairingKinds> kind_of(std::string_view member) {
  if (member == "RequestConfirmation") return kConfirmPinMatch;
  if (member == "RequestAuthorization") return kConfirmOnly;
  if (member == "RequestPasskey" || member == "RequestPinCode") return kProvidePin;
  if (member == "DisplayPasskey" || member == "DisplayPinCode") return kDisplayPin;
  return std::nullopt;
}

// One request of the ceremony, answered (at most once) on the bus thread.
class AgentRequest final : public PairingRequest {
 public:
  AgentRequest(Bus& bus, sd_bus_message* m, PairingKinds kind) : bus_(bus), message_(sd_bus_message_ref(m)), kind_(kind) {}
  ~AgentRequest() override { sd_bus_message_unref(message_); }
  Result<PairingKinds> kind() const override { return kind_; }
  Result<void> accept() override {
    // Accepting sends an empty reply, which fits RequestConfirmation and RequestAuthorization;
    // RequestPasskey and RequestPinCode must return a value, which this class has no way to give.
    if (kind_ != kConfirmOnly && kind_ != kConfirmPinMatch) {
      return std::unexpected(PlatformError{EINVAL, "this request needs a PIN"});
    }
    // The exchange lets one caller through even when two accept at once, since a D-Bus call can be
    // answered just once.
    if (answered_.exchange(true)) return std::unexpected(PlatformError{EALREADY, "request answered already"});
    // handle keeps the request on its stack, so the posted reply needs a message reference of its
    // own.
    sd_bus_message* m = sd_bus_message_ref(message_);
    bus_.post([m](sd_bus*) {
      sd_bus_reply_method_return(m, "");
      sd_bus_message_unref(m);
    });
    return {};
  }
  bool answered() const { return answered_.load(); }

 private:
  Bus& bus_;
  sd_bus_message* message_;
  PairingKinds kind_;
  std::atomic<bool> answered_ = false;
};

}  // namespace

std::shared_ptr<Agent> Agent::start(std::shared_ptr<Bus> bus) {
  static const sd_bus_vtable vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Release", "", "", &Agent::on_method, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("RequestPinCode", "o", "s", &Agent::on_method, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("DisplayPinCode", "os", "", &Agent::on_method, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("RequestPasskey", "o", "u", &Agent::on_method, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("DisplayPasskey", "ouq", "", &Agent::on_method, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("RequestConfirmation", "ou", "", &Agent::on_method, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("RequestAuthorization", "o", "", &Agent::on_method, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("AuthorizeService", "os", "", &Agent::on_method, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Cancel", "", "", &Agent::on_method, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };
  std::shared_ptr<Agent> agent(new Agent(bus));
  Agent* self = agent.get();
  bus->post([self](sd_bus* raw) {
    const int r = sd_bus_add_object_vtable(raw, &self->slot_, kAgentPath, "org.bluez.Agent1", vtable, self);
    if (r < 0 && self->bus_->warn) self->bus_->warn("warning: Bluetooth pairing agent unavailable: " + errno_error("export", r).text());
  });
  // A new owner of org.bluez (bluetoothd restarted) knows no agent: register again while needed.
  self->listener_ = bus->listen([self](const ObjectChange& change) {
    if (change.kind != ObjectChange::Kind::Owner) return;
    self->registered_ = false;
    // With no ceremony running nothing is sent: the next begin_ceremony finds registered_ false
    // and registers then.
    if (self->ceremonies_ > 0 && !self->registering_) self->register_with_bluez();
  });
  return agent;
}

Agent::~Agent() {
  bus_->unlisten(listener_);
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  // Messages still waiting are rejected and the exported object is withdrawn on the thread that
  // uses them; the wait at the end keeps the members alive until that is done.
  const std::function<void(sd_bus*)> let_go = [this, done](sd_bus*) {
    drop_pending();
    if (slot_) slot_ = sd_bus_slot_unref(slot_);
    done->set_value();
  };
  // The job runs on the bus thread, in its loop or in the last round after it; a bus thread that
  // has ended refuses it and runs no handler any more, so the agent lets go here.
  if (!bus_->post(let_go)) let_go(nullptr);
  finished.wait();
}

void Agent::register_with_bluez() {
  registering_ = true;
  bus_->call("/org/bluez", "org.bluez.AgentManager1", "RegisterAgent",
             [](sd_bus_message* m) { return sd_bus_message_append(m, "os", kAgentPath, kAgentCapability); }, kCallBound,
             [weak = weak_from_this()](const Reply& reply) {
               auto self = weak.lock();
               if (!self) return;
               // AlreadyExists counts as success because the agent is registered then, which is
               // what a ceremony needs.
               const bool held = !reply.error ||
                                 std::string_view(reply.error->name ? reply.error->name : "") == "org.bluez.Error.AlreadyExists";
               if (held) self->registration_answered(std::nullopt);
               else self->registration_answered(bus_error(&*reply.error));
             });
}

void Agent::registration_answered(std::optional<PlatformError> error) {
  registering_ = false;
  registered_ = !error;
  if (error && bus_->warn) bus_->warn("warning: failed to register the Bluetooth pairing agent: " + error->text());
  // The list is emptied before the calls because a waiter can end its ceremony, and so re-enter
  // the agent, while the loop runs.
  for (auto& waiter : std::exchange(waiting_, {})) waiter(error);
  // Every ceremony ended while BlueZ answered: let the registration go at once.
  if (registered_ && ceremonies_ == 0) end_ceremony();
}

// Calls back at once when the agent is registered already, otherwise when the RegisterAgent reply
// arrives; ceremonies that begin meanwhile share that one call. Each call must be matched by one
// end_ceremony, also when the registration failed.
void Agent::begin_ceremony(std::function<void(std::optional<PlatformError>)> registered) {
  ++ceremonies_;
  if (registered_) {
    registered(std::nullopt);
    return;
  }
  waiting_.push_back(std::move(registered));
  if (!registering_) register_with_bluez();
}

void Agent::end_ceremony() {
  // The guard covers the call from registration_answered, where the count is 0 already.
  if (ceremonies_ > 0) --ceremonies_;
  // While a registration is under way the release is left to registration_answered. If the sole
  // ceremony is cancelled then, the count goes from 1 to 0 and this returns; the reply later finds
  // the count at 0 and calls again, which unregisters.
  if (ceremonies_ > 0 || !registered_ || registering_) return;
  registered_ = false;
  bus_->call("/org/bluez", "org.bluez.AgentManager1", "UnregisterAgent",
             [](sd_bus_message* m) { return sd_bus_message_append(m, "o", kAgentPath); }, kCallBound, nullptr);
}

std::uint64_t Agent::add(std::string device_path, PairingRequestedHandler handler) {
  std::lock_guard lock(mutex_);
  handlers_.emplace(++last_token_, std::make_pair(std::move(device_path),
                                                  std::make_shared<const PairingRequestedHandler>(std::move(handler))));
  return last_token_;
}

void Agent::remove(std::uint64_t token) {
  {
    std::lock_guard lock(mutex_);
    handlers_.erase(token);
  }
  // The pending messages belong to the bus thread, so they are answered there and not on the
  // caller's thread.
  bus_->post([this](sd_bus*) { drop_pending(); });
}

void Agent::drop_pending() {
  for (sd_bus_message* m : std::exchange(pending_, {})) {
    sd_bus_reply_method_errorf(m, kRejected, "pairing request not answered");
    sd_bus_message_unref(m);
  }
}

int Agent::on_method(sd_bus_message* m, void* userdata, sd_bus_error* /*unused*/) {
  return static_cast<Agent*>(userdata)->handle(m);
}

int Agent::handle(sd_bus_message* m) {
  const char* sender = sd_bus_message_get_sender(m);
  // The sender is compared with the current owner of org.bluez, so another program on the bus
  // cannot put a pairing question to the handlers. With no owner known the call is refused too.
  if (sender == nullptr || bus_->bluez_owner().empty() || bus_->bluez_owner() != sender) {
    return sd_bus_reply_method_errorf(m, kRejected, "pairing agent answers org.bluez only");
  }
  const std::string_view member = sd_bus_message_get_member(m);
  if (member == "Release") return sd_bus_reply_method_return(m, "");
  if (member == "Cancel") {
    // BlueZ has withdrawn these requests, so the references are dropped without a reply, unlike in
    // drop_pending, which sends a rejection.
    for (sd_bus_message* pending : std::exchange(pending_, {})) sd_bus_message_unref(pending);
    return sd_bus_reply_method_return(m, "");
  }
  const std::optional<PairingKinds> kind = kind_of(member);
  if (!kind) return sd_bus_reply_method_errorf(m, kRejected, "not authorized");
  const char* device = nullptr;
  if (sd_bus_message_read_basic(m, 'o', &device) < 0) {
    return sd_bus_reply_method_errorf(m, kRejected, "malformed request");
  }
  // Collected under the lock and called after it, so a handler may add or remove handlers without
  // deadlock. The shared pointers keep a handler alive even if its entry is erased meanwhile.
  std::vector<std::shared_ptr<const PairingRequestedHandler>> handlers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [token, entry] : handlers_) {
      if (entry.first == device) handlers.push_back(entry.second);
    }
  }
  if (handlers.empty()) return sd_bus_reply_method_errorf(m, kRejected, "no ceremony of this helper for the device");
  if (pending_.size() >= kPendingLimit) return sd_bus_reply_method_errorf(m, kRejected, "too many pairing requests waiting");
  AgentRequest request(*bus_, m, *kind);
  for (const auto& handler : handlers) {
    Result<void> handled = (*handler)(request);
    // An error that follows an accept is passed over, as the reply is already on its way. The "%s"
    // keeps a percent sign in the error text from being read as a format.
    if (!handled && !request.answered()) return sd_bus_reply_method_errorf(m, kRejected, "%s", handled.error().text().c_str());
  }
  // The extra reference keeps the message answerable after this call returns, until drop_pending
  // rejects it or Cancel withdraws it.
  if (!request.answered()) pending_.push_back(sd_bus_message_ref(m));
  // A positive value tells sd-bus that the call is taken care of although its reply may come
  // later; after 0 it would go on looking for another handler.
  return 1;
}

BluezPairing::~BluezPairing() {
  // The handlers live in the agent, which can outlast this object, so those still added are taken
  // out here.
  for (std::uint64_t token : tokens_) context_->agent->remove(token);
}

Result<std::uint64_t> BluezPairing::add_pairing_requested(PairingRequestedHandler handler) {
  const std::uint64_t token = context_->agent->add(path_, std::move(handler));
  std::lock_guard lock(mutex_);
  tokens_.push_back(token);
  return token;
}

Result<void> BluezPairing::remove_pairing_requested(std::uint64_t token) {
  {
    std::lock_guard lock(mutex_);
    auto it = std::find(tokens_.begin(), tokens_.end(), token);
    // Tokens come from the one agent the pairings share; this check keeps an object from removing
    // a handler that another one added.
    if (it == tokens_.end()) return std::unexpected(PlatformError{EINVAL, "no such pairing handler"});
    tokens_.erase(it);
  }
  context_->agent->remove(token);
  return {};
}

namespace {

// One ceremony on the bus thread: the agent's registration, Device1.Pair, and the device's Bonded.
class Ceremony : public std::enable_shared_from_this<Ceremony> {
 public:
  Ceremony(ContextPtr context, std::string path, std::shared_ptr<BusOp<PairingStatus>> op)
      : context_(std::move(context)), path_(std::move(path)), op_(std::move(op)) {}

  void start() {
    std::weak_ptr<Ceremony> weak = weak_from_this();
    // The hook holds a weak pointer because the ceremony owns the operation: a strong one would
    // make the two keep each other alive.
    op_->set_on_cancel([bus = context_->bus, weak] {
      bus->post([weak](sd_bus*) {
        if (auto self = weak.lock()) self->cancelled();
      });
    });
    context_->bus->post([self = shared_from_this()](sd_bus*) {
      self->keep_ = self;  // alive until it ends
      std::weak_ptr<Ceremony> weak = self;
      self->context_->agent->begin_ceremony([weak](std::optional<PlatformError> error) {
        if (auto held = weak.lock()) held->registered(std::move(error));
      });
    });
  }

 private:
  void registered(std::optional<PlatformError> error) {
    if (ended_) return;
    if (error) {
      finish(std::unexpected(PlatformError{error->code, "register the Bluetooth pairing agent: " + error->message}));
      return;
    }
    // The operation was cancelled while the agent was being registered, so Pair is not called at
    // all.
    if (!op_->started()) {
      finish(std::nullopt);
      return;
    }
    std::weak_ptr<Ceremony> weak = weak_from_this();
    // Listening starts before Pair is called, so a Bonded change during the call is not missed.
    listener_ = context_->bus->listen([weak](const ObjectChange& change) {
      auto self = weak.lock();
      if (!self || change.path != self->path_ || change.interface != kDeviceInterface || !change.touches("Bonded")) return;
      // The keys are stored: the ceremony has succeeded, whatever Pair's reply waits for.
      if (self->device_has("Bonded")) self->finish(kPaired);
    });
    call_ = context_->bus->call(path_, kDeviceInterface, "Pair", nullptr, kPairCallBound, [weak](const Reply& reply) {
      auto self = weak.lock();
      if (!self) return;
      // Cleared first because the call has ended: finish then has nothing to cancel.
      self->call_.reset();
      if (!reply.error) {
        self->finish(kPaired);
        return;
      }
      std::variant<PairingStatus, PlatformError> status = pairing_status(*reply.error);
      if (auto* code = std::get_if<PairingStatus>(&status)) self->finish(*code);
      else self->finish(std::unexpected(std::get<PlatformError>(status)));
    });
  }
  void cancelled() {
    if (ended_) return;
    // Without a bonding pending CancelPairing unpairs the device in the kernel.
    const bool pending = call_ != nullptr;
    // If Pair is still unanswered but Bonded is already true, CancelPairing is left out and finish
    // merely drops the call.
    if (pending && !device_has("Paired") && !device_has("Bonded")) {
      context_->bus->call(path_, kDeviceInterface, "CancelPairing", nullptr, kCallBound, nullptr);
    }
    finish(std::nullopt);
  }
  bool device_has(std::string_view name) const {
    std::optional<Properties> device = context_->bus->objects().properties(path_, kDeviceInterface);
    return device && as_bool(*device, name).value_or(false);
  }
  // Ends the ceremony once: the operation's result (none when it was cancelled), the agent's
  // registration let go.
  void finish(std::optional<Result<PairingStatus>> result) {
    if (ended_) return;
    // Set before the steps below so that a reply, a property change or a cancel arriving later
    // finds the ceremony ended, and end_ceremony runs once for its begin_ceremony.
    ended_ = true;
    if (result) op_->complete(std::move(*result));
    if (call_) context_->bus->cancel(std::exchange(call_, nullptr));
    if (listener_) context_->bus->unlisten(std::exchange(listener_, 0));
    context_->agent->end_ceremony();
    // Comes last because it gives up the ceremony's hold on itself; the shared pointer of the
    // running callback keeps it alive until that returns.
    keep_.reset();
  }

  ContextPtr context_;
  std::string path_;
  std::shared_ptr<BusOp<PairingStatus>> op_;
  CallPtr call_;
  std::uint64_t listener_ = 0;
  bool ended_ = false;
  std::shared_ptr<Ceremony> keep_;
};

}  // namespace

Result<AsyncOpPtr<PairingStatus>> BluezPairing::pair(PairingKinds /*kinds*/, std::int32_t /*protection_level*/) {
  auto op = BusOp<PairingStatus>::make();
  // Nothing is kept of the ceremony here: from its first job on the bus thread until finish it
  // holds itself, and the caller has just the operation.
  std::make_shared<Ceremony>(context_, path_, op)->start();
  return AsyncOpPtr<PairingStatus>(op);
}

}  // namespace palisor::ble_helper::ble::bluez
