#include "platform/bluez/discovery.hpp"

#include "platform/bluez/adapter.hpp"

#include <cerrno>
#include <string_view>

namespace palisor::ble_helper::ble::bluez {
namespace {

constexpr RadioPower kPoweredOn = 0;

int append_filter(sd_bus_message* m) {
  // No UUID list: a phone that advertises only its name must be heard too. The scan's own match
  // (the name or the service UUID) decides.
  return sd_bus_message_append(m, "a{sv}", 2, "Transport", "s", "le", "DuplicateData", "b", 1);
}

bool is_in_progress(const sd_bus_error& error) {
  return std::string_view(error.name ? error.name : "") == "org.bluez.Error.InProgress";
}

}  // namespace

std::shared_ptr<DiscoverySession> DiscoverySession::open(std::shared_ptr<Bus> bus) {
  std::shared_ptr<DiscoverySession> session(new DiscoverySession(std::move(bus)));
  session->listener_ = session->bus_->listen([weak = std::weak_ptr<DiscoverySession>(session)](const ObjectChange& change) {
    if (auto self = weak.lock()) self->on_change(change);
  });
  return session;
}

DiscoverySession::~DiscoverySession() { bus_->unlisten(listener_); }

Result<void> DiscoverySession::begin(const std::string& adapter, std::function<void()> filtered) {
  auto waiter = std::make_shared<Waiting>();
  waiter->filtered = std::move(filtered);
  std::future<Result<void>> answer = waiter->answer.get_future();
  const bool posted = bus_->post([self = shared_from_this(), adapter, waiter](sd_bus*) {
    self->adapter_ = adapter;
    self->wanted_ = true;
    self->retry_blocked_ = false;
    const bool on = self->held_ && !self->in_flight_;
    const bool after_stop = self->in_flight_ && self->stopping_;
    if (on || after_stop || self->filtered_) std::exchange(waiter->filtered, {})();
    if (on || after_stop) {
      waiter->answer.set_value(Result<void>{});
    } else {
      self->waiters_.push_back(waiter);
    }
    self->settle();
  });
  if (!posted) return std::unexpected(PlatformError{ESHUTDOWN, "the BlueZ event thread has stopped"});
  // Each call answers within its own bound (the bus fails it then), so this wait ends by itself.
  if (answer.wait_for(2 * kDiscoveryCallBound + std::chrono::seconds(1)) != std::future_status::ready) {
    bus_->post([self = shared_from_this(), waiter](sd_bus*) {
      std::erase(self->waiters_, waiter);
      if (self->waiters_.empty()) self->wanted_ = false;
      self->settle();
    });
    return std::unexpected(PlatformError{ETIMEDOUT, "StartDiscovery timed out"});
  }
  return answer.get();
}

void DiscoverySession::end() {
  bus_->post([self = shared_from_this()](sd_bus*) {
    self->wanted_ = false;
    self->settle();
  });
}

void DiscoverySession::settle() {
  if (in_flight_) return;
  if (wanted_ && !held_) {
    // A watcher's start asks at once (and hears bluetoothd's refusal); a start of the session's
    // own waits for a powered adapter, and after a refusal for the next owner or power-on.
    if (waiters_.empty() && (retry_blocked_ || !adapter_powered())) return;
    send_start();
  } else if (!wanted_ && held_) {
    send_stop();
  }
}

void DiscoverySession::send_start() {
  in_flight_ = true;
  stopping_ = false;
  filtered_ = false;
  bus_->call(adapter_, kAdapterInterface, "SetDiscoveryFilter", append_filter, kDiscoveryCallBound,
             [weak = weak_from_this()](const Reply& reply) {
               if (auto self = weak.lock()) self->start_answered(reply, true);
             });
}

void DiscoverySession::start_answered(const Reply& reply, bool filter) {
  if (reply.error) {
    // Its own InProgress: bluetoothd has this connection on its discovery list already (the session
    // never starts while its stop is unanswered), as when a start reached a new bluetoothd before
    // its listing did.
    if (!filter && is_in_progress(*reply.error)) start_finished(Result<void>{});
    else start_finished(std::unexpected(bus_error(&*reply.error)));
    return;
  }
  if (!filter) {
    start_finished(Result<void>{});
    return;
  }
  filtered_ = true;
  for (const Waiter& waiter : waiters_) {
    if (waiter->filtered) std::exchange(waiter->filtered, {})();
  }
  bus_->call(adapter_, kAdapterInterface, "StartDiscovery", nullptr, kDiscoveryCallBound,
             [weak = weak_from_this()](const Reply& answer) {
               if (auto self = weak.lock()) self->start_answered(answer, false);
             });
}

void DiscoverySession::start_finished(Result<void> result) {
  in_flight_ = false;
  filtered_ = false;
  if (result) {
    held_ = true;
    retry_blocked_ = false;
  }
  std::vector<Waiter> waiting = std::exchange(waiters_, {});
  if (!result) {
    if (waiting.empty()) {
      retry_blocked_ = true;
      if (bus_->warn) bus_->warn("warning: failed to start Bluetooth discovery again: " + result.error().text());
    } else {
      wanted_ = false;  // the watcher's start fails, and the watcher leaves
    }
  }
  for (const Waiter& waiter : waiting) waiter->answer.set_value(result);
  settle();
}

void DiscoverySession::send_stop() {
  in_flight_ = true;
  stopping_ = true;
  bus_->call(adapter_, kAdapterInterface, "StopDiscovery", nullptr, kDiscoveryCallBound,
             [weak = weak_from_this()](const Reply&) {
               auto self = weak.lock();
               if (!self) return;
               // Whatever it answered (done, none started, no owner), bluetoothd holds no session now.
               self->in_flight_ = false;
               self->stopping_ = false;
               self->held_ = false;
               self->settle();
             });
}

void DiscoverySession::on_change(const ObjectChange& change) {
  if (change.kind == ObjectChange::Kind::Owner) {
    // A new bluetoothd: it knows no discovery client, and its objects are listed now.
    held_ = false;
    retry_blocked_ = false;
    settle();
    return;
  }
  if (adapter_.empty() || change.path != adapter_ || change.interface != kAdapterInterface) return;
  if (change.kind == ObjectChange::Kind::Removed) {
    held_ = false;
    return;
  }
  if (change.kind == ObjectChange::Kind::Changed && !change.touches("Powered") && !change.touches("PowerState")) return;
  if (!adapter_powered()) {
    held_ = false;  // bluetoothd drops every discovery client as the adapter powers off
    return;
  }
  retry_blocked_ = false;
  settle();
}

bool DiscoverySession::adapter_powered() const {
  std::optional<Properties> adapter = bus_->objects().properties(adapter_, kAdapterInterface);
  return adapter && radio_power(*adapter) == kPoweredOn;
}

}  // namespace palisor::ble_helper::ble::bluez
