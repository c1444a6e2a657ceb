/*
 * Opens a GATT link in steps, subscribes its notifications and undoes it all in destructors.
 * open_link gathers handles in a PendingLink and hands them to a GattLink after the last step that
 * can fail, so an early return closes what was opened. The caller then registers handlers and
 * creates both queues before calling establish_subscriptions, which repeats its pass until no
 * services change interrupts it. A change goes through rediscover, which swaps service,
 * characteristics, queues and handlers. Epochs tie each handler to its queue, so they are raised
 * before the new pair is made.
 */
#include "link/link_state.hpp"

#include "link/subscriptions.hpp"
#include "link/watched.hpp"

#include <asio/use_awaitable.hpp>

namespace palisor::ble_helper::link {
namespace {

// The error text is appended directly, so `what` must end with its own separator. With an empty
// sink the failure is dropped silently.
void warn_on_failure(const ble::WarningSink& warn, const ble::Result<void>& done, std::string_view what) {
  if (!done && warn) warn(std::string(what) + done.error().text());
}

}  // namespace

// The session and service go before the device they were obtained from. Handles not yet obtained,
// or already handed over by open_link, test false and are skipped.
PendingLink::~PendingLink() {
  if (session) warn_on_failure(warn, session->close(), "warning: failed to close pending GATT session: ");
  if (service) warn_on_failure(warn, service->close(), "warning: failed to close pending GATT service: ");
  if (device) device->close();
}

// Handlers come off first, while the characteristics and device they sit on are still open. A
// failed step just warns, so the later ones still run. The two device tokens are used without a
// null check on `device`, so they may be set only on a link that has one.
GattLink::~GattLink() {
  if (cmd_out_handler) {
    warn_on_failure(warn, cmd_out_handler->characteristic->remove_value_changed(cmd_out_handler->token),
                    "warning: failed to remove cmd_out value handler: ");
  }
  if (data_out_handler) {
    warn_on_failure(warn, data_out_handler->characteristic->remove_value_changed(data_out_handler->token),
                    "warning: failed to remove data_out value handler: ");
  }
  if (services_changed_token) {
    warn_on_failure(warn, device->remove_gatt_services_changed(*services_changed_token),
                    "warning: failed to remove GATT services changed handler: ");
  }
  if (status_changed_token) {
    warn_on_failure(warn, device->remove_connection_status_changed(*status_changed_token),
                    "warning: failed to remove connection status changed handler: ");
  }
  if (session) warn_on_failure(warn, session->close(), "warning: failed to close GATT session: ");
  if (service) warn_on_failure(warn, service->close(), "warning: failed to close GATT service: ");
  if (device) device->close();
}

// Needs a session; open_link gives every link it returns one.
std::uint16_t GattLink::max_write_len() const { return query_max_write_len(*session, warn); }

// The handler and the subscription are separate conditions, because a registered handler can exist
// while subscribing was refused. The limit is inclusive: a largest write of 112 is usable, 111 is
// not.
wire::DataPlaneState GattLink::data_plane() const {
  // The cheap facts first: the largest write is asked of the session only when they hold.
  const bool usable = slots.transfer_in && slots.data_out && data_out_handler && data_out_subscribed &&
                      max_write_len() >= kDataPlaneMinWrite;
  return usable ? wire::DataPlaneState::Gatt : wire::DataPlaneState::Unavailable;
}

// A newer value replaces an older one even if that was not yet seen, so just the latest gets
// delivered. Without a new value both fields keep their state.
bool ExpectationFeed::poll() {
  std::optional<engine::TransferExpectation> value = taker_.try_take();
  if (!value) return false;
  current_ = std::move(value);
  unseen_ = true;
  return true;
}

// Polling first lets a value set a moment ago win over the stored one. The result is a copy:
// `current_` stays, so that mark_unseen can offer the same expectation again.
std::optional<engine::TransferExpectation> ExpectationFeed::take_unseen() {
  poll();
  if (!unseen_) return std::nullopt;
  unseen_ = false;
  return current_;
}

LinkTaskState::LinkTaskState(const clock::Clock& clock, engine::LinkTaskStart start)
    : device_id(std::move(start.device_id)),
      generation(start.generation),
      writes(std::move(start.writes)),
      events(std::move(start.events)),
      expectation(std::move(start.expectation)),
      receiver(clock) {}

// Stamps the event with the generation the task was started with. Callers get no sign that the
// channel has closed.
asio::awaitable<void> LinkTaskState::send(engine::SessionEventKind kind) {
  engine::SessionEvent event{generation, std::move(kind)};
  const bool sent = co_await events.async_send(std::move(event), asio::use_awaitable);
  (void)sent;  // the engine has gone: the event is dropped
}

asio::awaitable<void> LinkTaskState::send_ready(const GattLink& link, bool announce) {
  engine::SessionEventKind connected = engine::session::Connected{};
  co_await send(std::move(connected));
  // After the ceremony the device may have another id (its identity address); the engine reports
  // that one, and the link looks the device up by it from now on.
  std::optional<std::string> renamed;
  if (announce) {
    ble::Result<std::string> id = link.device->device_id();
    // Assigns from right to left: the task's own id first, then the copy for the event. An
    // unreadable or unchanged id leaves `renamed` empty and the old id in use.
    if (id && *id != device_id) renamed = device_id = *id;
  }
  // data_plane() reads `data_out_subscribed`, so this must run after establish_subscriptions has
  // set it; before that it would report Unavailable.
  engine::SessionEventKind ready = engine::session::Ready{announce, link.slots.checkout_in != nullptr,
                                                          link.slots.transfer_in != nullptr, link.data_plane(), renamed};
  co_await send(std::move(ready));
}

void LinkTaskState::drain_writes() {
  while (writes.try_receive()) {
  }
}

// Consumes the signals: check_link_signals clears both flags, so the caller must act on the
// result, as a second call would not see them again.
LinkSignal Connection::check_signals() const {
  const ble::DevicePtr& device = link->device;
  return check_link_signals(*signals, [&device] { return device->is_connected(); });
}

// Just reads the flags, leaving them set for check_signals.
bool Connection::signalled() const {
  return signals->connection_status_changed.load() || signals->services_changed.load();
}

// `env` is held by reference across every await, so it must outlive the coroutine; run_link_task
// keeps it in its own frame.
asio::awaitable<std::expected<std::unique_ptr<GattLink>, std::string>> open_link(const LinkEnv& env, std::string device_id) {
  using Failed = std::unexpected<std::string>;
  PendingLink pending(env.wait.warn);
  ble::Result<ble::AsyncOpPtr<ble::DevicePtr>> lookup = env.platform.device_from_id(device_id);
  if (!lookup) co_return Failed(lookup.error().text());
  ble::WaitResult<ble::DevicePtr> device = co_await ble::await_bounded(env.wait, *lookup);
  if (!device) co_return Failed(ble::wait_error_text(device.error()));
  pending.device = std::move(*device);
  std::expected<ble::ServicePtr, std::string> service = co_await discover_service(env.wait, *pending.device);
  if (!service) co_return Failed(std::move(service.error()));
  pending.service = std::move(*service);
  std::expected<CharacteristicSet, std::string> slots = co_await discover_characteristics(env.wait, *pending.service);
  if (!slots) co_return Failed(std::move(slots.error()));
  ble::Result<ble::SessionPtr> session = pending.device->gatt_session();
  if (!session) co_return Failed(session.error().text());
  pending.session = std::move(*session);
  // A session that cannot maintain the connection is accepted without the request, but failing to
  // read the capability, or to set it, fails the whole open.
  ble::Result<bool> can_maintain = pending.session->can_maintain_connection();
  if (!can_maintain) co_return Failed(can_maintain.error().text());
  if (*can_maintain) {
    ble::Result<void> maintained = pending.session->set_maintain_connection(true);
    if (!maintained) co_return Failed(maintained.error().text());
  }
  // Ownership moves here, past the last failure return. The new link has no handlers or tokens
  // yet; registering them is the caller's job.
  auto link = std::make_unique<GattLink>(env.wait.warn);
  link->device = std::move(pending.device);
  link->service = std::move(pending.service);
  link->session = std::move(pending.session);
  link->slots = std::move(*slots);
  co_return link;
}

namespace {

// Replaces every GATT handle of the link after a services change: new service, characteristics,
// queues and handlers under new epochs; the receiver reset and the expectation delivered again.
asio::awaitable<std::expected<void, std::string>> rediscover(const LinkEnv& env, Connection& connection,
                                                             LinkTaskState& state) {
  GattLink& link = *connection.link;
  std::optional<std::string> first_error;
  // Both handlers are tried even if the first removal fails, and the first error is returned after
  // the Rediscovering event is sent. remove_value_handler keeps a registration it could not
  // remove, so the reset here forgets it in that case too.
  for (auto* handler : {&link.cmd_out_handler, &link.data_out_handler}) {
    auto removed = remove_value_handler(*handler);
    if (!removed && !first_error) first_error = removed.error();
    handler->reset();
  }
  link.data_out_subscribed = false;
  link.slots = CharacteristicSet{};
  // Raised before the first await, so an overflow the old queue recorded under the previous epoch
  // no longer matches in overflow_of.
  ++connection.cmd_out_epoch;
  engine::SessionEventKind announced = engine::session::Rediscovering{};
  co_await state.send(std::move(announced));
  if (first_error) co_return std::unexpected(std::move(*first_error));
  std::expected<ble::ServicePtr, std::string> service = co_await discover_service(env.wait, *link.device);
  if (!service) co_return std::unexpected(std::move(service.error()));
  // The new service is stored before the old one is closed, so the link does not hold a closed
  // service. If discovery failed above, the old one is still in place for the destructor to close.
  ble::ServicePtr stale = std::exchange(link.service, std::move(*service));
  if (stale) warn_on_failure(env.wait.warn, stale->close(), "warning: failed to close stale GATT service during rediscovery: ");
  std::expected<CharacteristicSet, std::string> slots = co_await discover_characteristics(env.wait, *link.service);
  if (!slots) co_return std::unexpected(std::move(slots.error()));
  link.slots = std::move(*slots);
  link.data_out_subscribed = false;
  // The old handler's callback holds its own reference to the old queue, so a late notification
  // lands there and not among the new items.
  connection.cmd_out = connection.new_cmd_out_queue();
  auto registered = register_cmd_out_handler(link.cmd_out_handler, link.slots.cmd_out, connection.cmd_out,
                                             connection.cmd_out_epoch);
  if (!registered) co_return std::unexpected(std::move(registered.error()));
  ++state.data_epoch;
  connection.data_out = connection.new_data_out_queue();
  auto data_registered = register_data_out_handler(link.data_out_handler, link.slots.data_out, connection.data_out,
                                                   state.data_epoch);
  // A phone without data_out yields false, not an error, and nothing is logged. A real failure is
  // logged and the link carries on with cmd_out alone, whereas a cmd_out failure above ends the
  // rediscovery.
  if (!data_registered) {
    engine::SessionEventKind logged =
        engine::session::Log{"failed to register data_out handler: " + data_registered.error(), wire::LogLevel::Warn};
    co_await state.send(std::move(logged));
  }
  state.receiver.reset();
  state.expectation.mark_unseen();
  co_return std::expected<void, std::string>{};
}

// Takes the characteristic by value so that this frame keeps it alive while subscribe_cmd_out
// works on the bare pointer.
asio::awaitable<std::expected<void, std::string>> cmd_out_subscription(ble::WaitContext wait, ble::CharacteristicPtr cmd_out) {
  std::expected<void, std::string> done = co_await subscribe_cmd_out(std::move(wait), cmd_out.get());
  co_return done;
}

// Reading an overflow clears it. One from an older epoch is thus consumed and ignored, since its
// queue has been replaced.
std::optional<std::string> overflow_of(Connection& connection, std::uint64_t data_epoch) {
  const std::optional<std::uint64_t> cmd = connection.cmd_out->take_overflow();
  if (cmd && *cmd == connection.cmd_out_epoch) return std::string("cmd_out notification queue overflow");
  const std::optional<std::uint64_t> data = connection.data_out->take_overflow();
  if (data && *data == data_epoch) return std::string("data_out notification queue overflow");
  return std::nullopt;
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> establish_subscriptions(const LinkEnv& env, Connection& connection,
                                                                          LinkTaskState& state, bool rediscover_first) {
  using Failed = std::unexpected<std::string>;
  bool again = rediscover_first;
  for (;;) {
    if (again) {
      std::expected<void, std::string> replaced = co_await rediscover(env, connection, state);
      if (!replaced) co_return replaced;
    }
    // Cleared once the handles are replaced, so one services change causes one rediscovery.
    again = false;
    GattLink& link = *connection.link;
    // The cmd_out subscription runs beside the link's signals: a services change abandons it.
    std::optional<LinkSignal> interrupted;
    // Returning true goes on waiting. The queues notify the same wake as the signals, so a wake
    // may mean just a new notification, and a status change with the device still connected comes
    // back as Quiet. `interrupted` carries the reason out to the loop.
    std::function<asio::awaitable<bool>()> keep_waiting = [&connection, &interrupted]() -> asio::awaitable<bool> {
      if (!connection.signalled()) co_return true;
      LinkSignal signal = connection.check_signals();
      if (std::holds_alternative<Quiet>(signal)) co_return true;
      interrupted = std::move(signal);
      co_return false;
    };
    asio::awaitable<std::expected<void, std::string>> work = cmd_out_subscription(env.wait, link.slots.cmd_out);
    std::optional<std::expected<void, std::string>> subscribed =
        co_await run_beside(std::move(work), connection.signals->wake, std::move(keep_waiting));
    // Tested before `subscribed` is dereferenced: a signal outranks the outcome of the
    // subscription, which may be absent when the wait was stopped.
    if (interrupted) {
      if (auto* lost = std::get_if<LinkLost>(&*interrupted)) co_return Failed(lost->message);
      again = true;
      continue;
    }
    if (!*subscribed) co_return Failed(std::move(subscribed->error()));
    const DataPlaneFacts facts{link.slots.transfer_in != nullptr, link.slots.data_out != nullptr,
                               link.data_out_handler.has_value(), link.max_write_len()};
    DataOutSubscription data = co_await subscribe_data_out(env.wait, facts, link.slots.data_out.get());
    // A data plane that could not be subscribed is no failure: the warning is logged and
    // data_plane() reports Unavailable.
    link.data_out_subscribed = data.subscribed;
    if (data.warning) {
      engine::SessionEventKind logged = engine::session::Log{std::move(*data.warning), wire::LogLevel::Warn};
      co_await state.send(std::move(logged));
    }
    // Signals were not watched during the data_out subscription, so a change that came then is
    // caught here.
    LinkSignal closing = connection.check_signals();
    if (auto* lost = std::get_if<LinkLost>(&closing)) co_return Failed(lost->message);
    if (std::holds_alternative<ServicesChanged>(closing)) {
      again = true;
      continue;
    }
    // An overflow means notifications were lost, so setup fails instead of starting a session with
    // a gap. It comes after the signal check because a rediscovery replaces the queues anyway.
    if (std::optional<std::string> overflow = overflow_of(connection, state.data_epoch)) co_return Failed(std::move(*overflow));
    co_return std::expected<void, std::string>{};
  }
}

}  // namespace palisor::ble_helper::link
