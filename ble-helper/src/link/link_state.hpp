// What one link task holds: the open GATT link to the phone (closed by its destructor, so an
// aborted task closes it too), the state of one connection (signals, queues, the cmd_out epoch)
// and the state kept across reconnects (the data epoch, the receiver, the expectation as last
// seen, the channels to the engine). One task only, except where a member says otherwise.
#pragma once

#include "engine/messages.hpp"
#include "link/data_plane_receiver.hpp"
#include "link/gatt.hpp"
#include "link/notifications.hpp"

#include "platform/clock/clock.hpp"
#include "runtime/select.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace palisor::ble_helper::link {

inline constexpr std::uint16_t kDataPlaneMinWrite = 112;

// The platform objects of a link being opened; whatever it still holds when it goes is closed,
// each failure one standard-error warning.
struct PendingLink {
  explicit PendingLink(ble::WarningSink w) : warn(std::move(w)) {}
  ~PendingLink();
  PendingLink(const PendingLink&) = delete;
  PendingLink& operator=(const PendingLink&) = delete;

  ble::WarningSink warn;
  ble::DevicePtr device;
  ble::SessionPtr session;
  ble::ServicePtr service;
};

// An open link: the device, its GATT session and service, the six characteristic slots and
// every handler registered on them. The destructor removes the registrations and closes the
// objects in order, each failure one standard-error warning.
struct GattLink {
  explicit GattLink(ble::WarningSink w) : warn(std::move(w)) {}
  ~GattLink();
  GattLink(const GattLink&) = delete;
  GattLink& operator=(const GattLink&) = delete;

  ble::WarningSink warn;
  ble::DevicePtr device;
  ble::SessionPtr session;
  ble::ServicePtr service;
  CharacteristicSet slots;
  std::optional<HandlerRegistration> cmd_out_handler;
  std::optional<HandlerRegistration> data_out_handler;
  std::optional<std::uint64_t> services_changed_token;
  std::optional<std::uint64_t> status_changed_token;
  bool data_out_subscribed = false;

  // The largest write the session allows now, asked anew each time (the phone may change it).
  std::uint16_t max_write_len() const;
  // gatt when the phone's data plane can be used on this link now, else unavailable.
  wire::DataPlaneState data_plane() const;
};

// What a link task is given besides its start.
struct LinkEnv {
  ble::Platform& platform;
  ble::WaitContext wait;
  rt::PickStart pick;
};

// The link's transfer expectation as last taken from the engine's channel, with whether the
// receiver has seen it, so a new connection or a rediscovery delivers it again.
class ExpectationFeed {
 public:
  explicit ExpectationFeed(rt::LatestValue<engine::TransferExpectation>::Taker taker) : taker_(std::move(taker)) {}
  // Takes a value the engine set since the last look; true when one came.
  bool poll();
  // The value not yet seen, if any (marked seen).
  std::optional<engine::TransferExpectation> take_unseen();
  void mark_unseen() { unseen_ = current_.has_value(); }
  bool closed() const { return taker_.closed(); }
  rt::LatestValue<engine::TransferExpectation>::Taker& taker() { return taker_; }

 private:
  rt::LatestValue<engine::TransferExpectation>::Taker taker_;
  std::optional<engine::TransferExpectation> current_;
  bool unseen_ = false;
};

// Kept across the task's connections.
struct LinkTaskState {
  LinkTaskState(const clock::Clock& clock, engine::LinkTaskStart start);

  std::string device_id;
  std::uint64_t generation;
  rt::Receiver<engine::WriteRequest> writes;
  rt::Sender<engine::SessionEvent> events;
  ExpectationFeed expectation;
  DataPlaneReceiver receiver;
  std::uint64_t data_epoch = 0;
  std::uint64_t last_reported_write = 0;  // the newest write id whose outcome was sent

  // Sends a session event, waiting for room; a closed channel drops it.
  asio::awaitable<void> send(engine::SessionEventKind kind);
  // Sends Connected, then Ready with the link's capabilities.
  asio::awaitable<void> send_ready(const GattLink& link, bool announce);
  // Drops the write requests handed over before a reconnect or a rediscovery: the engine hands
  // the outstanding one over again once the link is ready.
  void drain_writes();
};

// One connection of the task.
struct Connection {
  std::unique_ptr<GattLink> link;
  std::shared_ptr<LinkSignals> signals = std::make_shared<LinkSignals>();
  std::shared_ptr<NotificationQueue> cmd_out;
  std::shared_ptr<NotificationQueue> data_out;
  std::uint64_t cmd_out_epoch = 0;

  std::shared_ptr<NotificationQueue> new_cmd_out_queue() const {
    return std::make_shared<NotificationQueue>(kCmdOutCapacity, true, signals->wake);
  }
  std::shared_ptr<NotificationQueue> new_data_out_queue() const {
    return std::make_shared<NotificationQueue>(kDataOutCapacity, false, signals->wake);
  }
  // check_link_signals over the link's device.
  LinkSignal check_signals() const;
  // Whether a signal is waiting to be checked.
  bool signalled() const;
};

// Resolves the device, discovers the service and its characteristics, opens the GATT session and
// asks it to keep the connection; whatever was opened is closed on failure.
asio::awaitable<std::expected<std::unique_ptr<GattLink>, std::string>> open_link(const LinkEnv& env, std::string device_id);

// Subscribes cmd_out (watching the link's signals meanwhile), decides and subscribes the data
// plane and checks the signals and overflows once more; with `rediscover_first`, and whenever a
// services change is seen on the way, first replaces the service, characteristics, queues and
// handlers under new epochs.
asio::awaitable<std::expected<void, std::string>> establish_subscriptions(const LinkEnv& env, Connection& connection,
                                                                          LinkTaskState& state, bool rediscover_first);

}  // namespace palisor::ble_helper::link
