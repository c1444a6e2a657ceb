/*
 * Drives one phone through a loop of connecting, subscribing, running the session and backing off.
 * `pairing_mode` decides what a failure means: until the first Ready it ends the task with a
 * pairing event, afterwards it becomes a Reconnecting event and another round. LinkTaskState lives
 * as long as the task, while each successful attempt gets a fresh Connection. Besides a pairing
 * failure, the loop ends when run_session_io returns without an error.
 */
#include "link/link_task.hpp"

#include "link/session_io.hpp"

#include "runtime/timer.hpp"

#include <algorithm>

namespace palisor::ble_helper::link {

asio::awaitable<std::expected<std::unique_ptr<GattLink>, PairError>> establish_link(const LinkEnv& env, std::string device_id,
                                                                                   bool pair_first) {
  if (pair_first) {
    std::expected<void, PairError> paired = co_await pair_device(env.wait, env.platform, device_id);
    if (!paired) co_return std::unexpected(std::move(paired.error()));
  }
  // The id is moved just here because the pairing step above still needs it.
  std::expected<std::unique_ptr<GattLink>, std::string> link = co_await open_link(env, std::move(device_id));
  if (!link) co_return std::unexpected(PairError(std::move(link.error())));
  co_return std::move(*link);
}

namespace {

// The connection's device handlers and the cmd_out handler, in that order.
std::expected<void, std::string> register_handlers(const LinkEnv& env, Connection& connection) {
  GattLink& link = *connection.link;
  // The callbacks hold the signals weakly: one that fires after the connection has gone finds
  // nothing to lock and does nothing.
  std::weak_ptr<LinkSignals> signals = connection.signals;
  ble::Result<std::uint64_t> status = link.device->add_connection_status_changed([signals] {
    if (auto held = signals.lock()) held->on_connection_status_changed();
  });
  if (!status) return std::unexpected(status.error().text());
  // Each token is stored as soon as it exists, so that if a later registration fails, the link's
  // destructor still removes the earlier ones.
  link.status_changed_token = *status;
  ble::Result<std::uint64_t> services = link.device->add_gatt_services_changed([signals, warn = env.wait.warn] {
    if (auto held = signals.lock()) held->on_services_changed(warn);
  });
  if (!services) return std::unexpected(services.error().text());
  link.services_changed_token = *services;
  return register_cmd_out_handler(link.cmd_out_handler, link.slots.cmd_out, connection.cmd_out, connection.cmd_out_epoch);
}

}  // namespace

asio::awaitable<void> run_link_task(LinkEnv env, engine::LinkTaskStart start) {
  // Read before `start` is moved into the state below. A pinned phone skips the ceremony and is
  // retried after every failure, including the first.
  bool pairing_mode = !start.pinned;
  clock::Duration backoff = kFirstBackoff;
  LinkTaskState state(env.wait.clock, std::move(start));
  for (;;) {
    engine::SessionEventKind connecting = engine::session::Connecting{};
    co_await state.send(std::move(connecting));
    std::string reconnect;  // why the attempt failed, when it did
    std::expected<std::unique_ptr<GattLink>, PairError> established = co_await establish_link(env, state.device_id, pairing_mode);
    if (!established) {
      if (pairing_mode) {
        const std::string message = "pairing failed: " + pair_error_text(established.error());
        engine::SessionEventKind failed = std::holds_alternative<BondRefused>(established.error())
                                              ? engine::SessionEventKind(engine::session::BondRefused{message})
                                              : engine::SessionEventKind(engine::session::PairingFailed{message});
        co_await state.send(std::move(failed));
        co_return;
      }
      reconnect = "Bluetooth reconnect failed: " + pair_error_text(established.error());
    } else {
      // Scoped to this attempt: signals start clear and the cmd_out epoch at 0, while the data
      // epoch in `state` keeps rising across connections.
      Connection connection;
      connection.link = std::move(*established);
      connection.cmd_out = connection.new_cmd_out_queue();
      // Raised before first use, so the first data epoch is 1; the data_out queue reads 0 as "no
      // overflow".
      ++state.data_epoch;
      connection.data_out = connection.new_data_out_queue();
      state.receiver.reset();
      state.expectation.mark_unseen();
      std::expected<void, std::string> registered = register_handlers(env, connection);
      // Starts out as success, so when registration failed this says nothing; the code below tests
      // `registered` first for that reason.
      std::expected<void, std::string> subscribed;
      if (registered) {
        std::expected<bool, std::string> data_out = register_data_out_handler(
            connection.link->data_out_handler, connection.link->slots.data_out, connection.data_out, state.data_epoch);
        // The link goes on without the data plane; establish_subscriptions sees the missing
        // handler in its facts.
        if (!data_out && env.wait.warn) env.wait.warn("warning: failed to register data_out handler: " + data_out.error());
        subscribed = co_await establish_subscriptions(env, connection, state, false);
      }
      if (!registered || !subscribed) {
        // Closes the link before the event is sent and the back-off starts, so the phone is not
        // held open during either wait.
        connection.link.reset();
        if (pairing_mode) {
          const std::string message = !registered ? "pairing failed to register Bluetooth handlers: " + registered.error()
                                                  : "pairing failed: " + subscribed.error();
          engine::SessionEventKind failed = engine::session::PairingFailed{message};
          co_await state.send(std::move(failed));
          co_return;
        }
        reconnect = !registered ? "register Bluetooth handlers: " + registered.error()
                                : "Bluetooth reconnect failed: " + subscribed.error();
      } else {
        // Must come before Ready: a request the engine hands over in answer to Ready would
        // otherwise be thrown away.
        state.drain_writes();
        co_await state.send_ready(*connection.link, pairing_mode);
        // Cleared after send_ready, which needs the old value to announce the pairing. From here
        // on a failure leads to a reconnect, without another ceremony.
        pairing_mode = false;
        backoff = kFirstBackoff;
        std::expected<void, std::string> ended = co_await run_session_io(env, connection, state);
        state.receiver.reset();
        connection.link.reset();
        if (ended) co_return;  // the engine dropped the link
        reconnect = std::move(ended.error());
      }
    }
    engine::SessionEventKind reconnecting = engine::session::Reconnecting{std::move(reconnect)};
    co_await state.send(std::move(reconnecting));
    co_await rt::sleep_for(env.wait.clock, backoff);
    // Doubled after the sleep, so the first wait is the full 2 s; 16 s doubles to 32 and is cut to
    // 30.
    backoff = std::min(backoff * 2, kLongestBackoff);
  }
}

// Each task gets its own copy of the environment, but the platform inside is a reference and must
// outlive every task.
rt::TaskHandle<void> PairingLinks::start(const asio::any_io_executor& executor, engine::LinkTaskStart start) {
  return rt::spawn_task(executor, run_link_task(env_, std::move(start)));
}

}  // namespace palisor::ble_helper::link
