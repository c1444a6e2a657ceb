/*
 * Runs the helper's Bluetooth side as one coroutine that takes desktop commands, scan and unpair
 * results, link events and radio changes from separate channels and answers with status, log and
 * error events. The loop awaits one handler to its end before taking the next item, so handlers
 * share the pin, link, write queue and status without locks. Scans, unpairs and links run as tasks
 * of their own and report back through channels, carrying a generation number; a result whose
 * number is no longer current is ignored. Writes to the phone pass through one queue that hands
 * the link task a single request at a time. run must set up the executor and channels before the
 * radio is started.
 */
#include "engine/ble_engine.hpp"

#include "core/base64.hpp"
#include "link/bundle_frames.hpp"
#include "runtime/notifier.hpp"
#include "wire/json_value.hpp"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <type_traits>

namespace palisor::ble_helper::engine {

// Maps the platform's power number; a number other than 0, 1 or 2 becomes Unknown. Unsupported
// never comes from here: start_radio sets it when no usable adapter is found.
RadioState radio_state_from(ble::RadioPower power) {
  switch (power) {
    case 0: return RadioState::On;
    case 1: return RadioState::Off;
    case 2: return RadioState::Disabled;
    default: return RadioState::Unknown;
  }
}

// On maps to Idle, so settle_idle can use this one function both for a radio that is not on and
// for a radio that is on with nothing pinned.
wire::HelperState radio_helper_state(RadioState state) {
  switch (state) {
    case RadioState::On: return wire::HelperState::Idle;
    case RadioState::Off: return wire::HelperState::BtPoweredOff;
    case RadioState::Disabled: return wire::HelperState::BtDisabled;
    case RadioState::Unsupported: return wire::HelperState::BtUnsupported;
    case RadioState::Unknown: break;
  }
  // Reached for Unknown. The switch has no default, so a compiler that warns about unhandled
  // enumerators can point at one added later.
  return wire::HelperState::BtUnknown;
}

std::string_view radio_state_name(RadioState state) {
  switch (state) {
    case RadioState::On: return "on";
    case RadioState::Off: return "off";
    case RadioState::Disabled: return "disabled";
    case RadioState::Unsupported: return "unsupported";
    case RadioState::Unknown: break;
  }
  return "unknown";
}

namespace {

ble::Result<RadioState> read_radio_state(ble::Radio& radio) {
  ble::Result<ble::RadioPower> power = radio.state();
  if (!power) return std::unexpected(power.error());
  return radio_state_from(*power);
}

std::string radio_read_failure(const ble::PlatformError& error) {
  return "failed to read Bluetooth radio state: read Bluetooth radio state: " + error.text();
}

// The outcome of finding the adapter and its radio.
struct RadioReady {
  ble::RadioPtr radio;
  std::uint64_t token = 0;
};
// No usable adapter: start_radio records the radio as Unsupported, whereas a RadioFailed leaves it
// Unknown.
struct RadioUnavailable {
  std::string text;
};
struct RadioFailed {
  std::string text;
};
using RadioStart = std::variant<RadioReady, RadioUnavailable, RadioFailed>;

// Goes from adapter to low energy support to radio to change handler, stopping at the first step
// that fails. Lookups can fail twice, once when started and once while awaited under the bounded
// wait, so both results are checked.
asio::awaitable<RadioStart> find_radio(ble::Platform& platform, ble::WaitContext wait, rt::Sender<std::monostate> changes) {
  const std::string adapter_context = "get default Bluetooth adapter: ";
  ble::Result<ble::AsyncOpPtr<ble::AdapterPtr>> lookup = platform.default_adapter();
  if (!lookup) co_return RadioFailed{adapter_context + lookup.error().text()};
  ble::WaitResult<ble::AdapterPtr> adapter = co_await ble::await_bounded(wait, *lookup);
  if (!adapter) {
    const auto* platform_error = std::get_if<ble::PlatformError>(&adapter.error());
    const std::string text = adapter_context + ble::wait_error_text(adapter.error());
    // A platform error with code 0 is treated as having no adapter rather than as a failed call,
    // which decides between Unsupported and Unknown later.
    if (platform_error && platform_error->code == 0) co_return RadioUnavailable{text};
    co_return RadioFailed{text};
  }
  ble::Result<bool> low_energy = (*adapter)->is_low_energy_supported();
  if (!low_energy) co_return RadioFailed{"query default Bluetooth adapter capabilities: " + low_energy.error().text()};
  if (!*low_energy) co_return RadioUnavailable{"default adapter does not support Bluetooth LE"};
  ble::Result<ble::AsyncOpPtr<ble::RadioPtr>> radio_lookup = (*adapter)->get_radio();
  if (!radio_lookup) co_return RadioFailed{"get Bluetooth radio: " + radio_lookup.error().text()};
  ble::WaitResult<ble::RadioPtr> radio = co_await ble::await_bounded(wait, *radio_lookup);
  if (!radio) co_return RadioFailed{"get Bluetooth radio: " + ble::wait_error_text(radio.error())};
  // The handler sends a bare signal without the new state; on_radio_change reads the radio afresh.
  // Several queued signals are therefore harmless, as a later one that finds the same state does
  // nothing.
  ble::Result<std::uint64_t> token = (*radio)->add_state_changed([changes]() mutable { changes.try_send(std::monostate{}); });
  if (!token) co_return RadioFailed{"register Bluetooth radio state handler: " + token.error().text()};
  co_return RadioReady{*radio, *token};
}

}  // namespace

asio::awaitable<void> BleEngine::run(EventSender events, CommandReceiver commands) {
  // Needed before any task is started, since scans, unpairs and links are all spawned on this
  // executor.
  executor_ = co_await asio::this_coro::executor;
  event_tx_ = std::move(events);
  auto engine_channel = rt::unbounded_channel<EngineEvent>();
  engine_event_tx_ = std::move(engine_channel.first);
  engine_event_rx_ = std::move(engine_channel.second);
  auto session_channel = rt::bounded_channel<SessionEvent>(kSessionEventCapacity);
  session_event_tx_ = std::move(session_channel.first);
  session_event_rx_ = std::move(session_channel.second);

  // The engine's own channels must exist by now, because a task started later is given copies of
  // their senders.
  co_await start_radio();
  // Commands sent during the start waited in their channel; the loop takes them now.
  commands_ = &commands;
  // commands_ points at this coroutine's own parameter, so it is set just for the time the loop
  // runs and cleared straight after.
  co_await loop();
  commands_ = nullptr;
  // The handler is removed while its receiver still exists; only then are the channels dropped.
  if (radio_) remove_radio_handler();
  engine_event_rx_.reset();
  session_event_rx_.reset();
  radio_rx_.reset();
  event_tx_.reset();
}

// Leaves radio_ set when a change handler was registered. Without one, nothing updates
// radio_state_ again during the run, so it stays Unsupported or Unknown and start_pairing answers
// with an error.
asio::awaitable<void> BleEngine::start_radio() {
  auto radio_channel = rt::unbounded_channel<std::monostate>();
  radio_rx_ = std::move(radio_channel.second);
  RadioStart outcome = co_await find_radio(deps_.platform, wait(), std::move(radio_channel.first));
  if (auto* unavailable = std::get_if<RadioUnavailable>(&outcome)) {
    co_await log(wire::LogLevel::Error, "Bluetooth adapter unavailable: " + unavailable->text);
    radio_state_ = RadioState::Unsupported;
  } else if (auto* failed = std::get_if<RadioFailed>(&outcome)) {
    co_await log(wire::LogLevel::Error, "Bluetooth radio initialization failed: " + failed->text);
    radio_state_ = RadioState::Unknown;
  } else {
    auto& ready = std::get<RadioReady>(outcome);
    ble::Result<RadioState> state = read_radio_state(*ready.radio);
    if (state) {
      radio_state_ = *state;
    } else {
      co_await log(wire::LogLevel::Warn, radio_read_failure(state.error()));
      radio_state_ = RadioState::Unknown;
    }
    // The registration is kept even if the first state read failed, so a later change signal can
    // replace the Unknown.
    radio_ = RadioRegistration{ready.radio, ready.token};
  }
  // loop waits on radio_rx_ only when radio_ is set, so the receiver has no use without a
  // registration.
  if (!radio_) radio_rx_.reset();
  // A radio that is on causes no status event here; the other states are reported at once.
  if (radio_state_ != RadioState::On) co_await set_helper_state(radio_helper_state(radio_state_));
}

// radio_ must be set. A failed removal is only warned about, and the registration is dropped
// either way.
void BleEngine::remove_radio_handler() {
  ble::Result<void> removed = radio_->radio->remove_state_changed(radio_->token);
  if (!removed) warn("warning: failed to remove Bluetooth radio state handler: " + removed.error().text());
  radio_.reset();
}

asio::awaitable<void> BleEngine::loop() {
  for (;;) {
    // The order of this list fixes the meaning of the index below: 0 commands, 1 engine events, 2
    // session events, 3 radio changes. The radio must stay last because it is added only when
    // registered.
    std::vector<rt::Readiness*> sources{commands_, &engine_event_rx_, &session_event_rx_};
    if (radio_) sources.push_back(&radio_rx_);
    const std::size_t which = co_await rt::select_ready(std::move(sources), deps_.pick);
    if (which == 0) {
      std::optional<wire::HelperCommand> command = commands_->try_receive();
      if (!command) {
        // An empty receive ends the loop only when no sender is left; otherwise it was a wake
        // without an item and the wait starts again.
        if (!commands_->senders_gone()) continue;
        break;
      }
      co_await handle_command(std::move(*command));
    } else if (which == 1) {
      std::optional<EngineEvent> event = engine_event_rx_.try_receive();
      if (event) co_await handle_engine_event(std::move(*event));
    } else if (which == 2) {
      std::optional<SessionEvent> event = session_event_rx_.try_receive();
      if (event) co_await handle_session_event(std::move(*event));
    } else {
      std::optional<std::monostate> change = radio_rx_.try_receive();
      if (change) co_await on_radio_change();
    }
  }
  // No more events are handled from here on, so the tasks are joined directly. settle_unpair_task
  // works the same way, watching the task itself rather than waiting for its UnpairFinished event.
  co_await stop_scan();
  co_await teardown_link();
  // A forget just taken is finished rather than dropped: the desktop has already let go of the phone.
  co_await settle_unpair_task();
}

// Needs radio_ to be set. A failed read counts as Unknown, and so takes down scan and link just as
// a switched-off radio does.
asio::awaitable<void> BleEngine::on_radio_change() {
  ble::Result<RadioState> read = read_radio_state(*radio_->radio);
  RadioState state = RadioState::Unknown;
  if (read) {
    state = *read;
  } else {
    co_await log(wire::LogLevel::Warn, radio_read_failure(read.error()));
  }
  if (state == radio_state_) co_return;
  radio_state_ = state;
  if (state == RadioState::On) {
    co_await log(wire::LogLevel::Info, "Bluetooth powered on");
    // Pairing comes before the pinned phone. For example, start_pairing with the radio off reports
    // an error but leaves pairing_armed_ true, so the scan starts here once the radio comes on.
    if (pairing_armed_) {
      co_await start_scan();
    } else if (pin_) {
      co_await reconnect_pinned();
    } else {
      co_await set_helper_state(wire::HelperState::Idle);
    }
    co_return;
  }
  // Turns the action waiting on a closing candidate into the armed flag: RestartPairing scans
  // again when the radio returns, StayIdle does not. This must come before teardown_link, which
  // resets candidate_close_ to None.
  if (candidate_close_ != CandidateClose::None) pairing_armed_ = candidate_close_ == CandidateClose::RestartPairing;
  co_await stop_scan();
  co_await teardown_link();
  co_await set_helper_state(radio_helper_state(state));
}

// ---- Output and status ----

asio::awaitable<void> BleEngine::emit(wire::Emit event) {
  // A closed channel (the writer has ended) drops the event without a report.
  const bool sent = co_await event_tx_.async_send(std::move(event), asio::use_awaitable);
  (void)sent;
}

asio::awaitable<void> BleEngine::log(wire::LogLevel level, std::string text) {
  wire::Emit event = wire::Log{level, std::move(text)};
  co_await emit(std::move(event));
}

asio::awaitable<void> BleEngine::error(std::string message) {
  wire::Emit event = wire::Error{std::move(message)};
  co_await emit(std::move(event));
}

// Sends the whole of status_ unconditionally. The setters below call it only on a change; set_pin
// also calls it directly so that a status goes out even when nothing differed.
asio::awaitable<void> BleEngine::emit_status() {
  wire::Emit event = wire::build_status_event(status_);
  co_await emit(std::move(event));
}

asio::awaitable<void> BleEngine::set_helper_state(wire::HelperState state) {
  if (status_.helper_state == state) co_return;
  status_.helper_state = state;
  co_await emit_status();
}

asio::awaitable<void> BleEngine::set_status_device(std::optional<std::string> device_id) {
  if (status_.device_id == device_id) co_return;
  status_.device_id = std::move(device_id);
  co_await emit_status();
}

// Derives the three reported fields from link_, so it has to be called after link_ changes.
// Without a connected link they read false, false and Pending, whatever the link held before; one
// event covers all three.
asio::awaitable<void> BleEngine::sync_capabilities() {
  const bool checkout = link_.connected() && link_.checkout_in;
  const bool transfer = link_.connected() && link_.transfer_in;
  const wire::DataPlaneState plane = link_.connected() ? link_.data_plane : wire::DataPlaneState::Pending;
  if (checkout == status_.checkout_capable && transfer == status_.transfer_capable && plane == status_.data_plane) co_return;
  status_.checkout_capable = checkout;
  status_.transfer_capable = transfer;
  status_.data_plane = plane;
  co_await emit_status();
}

// The list holds the pinned phone or nothing; an unpinned candidate is not part of it.
asio::awaitable<void> BleEngine::emit_paired_devices() {
  wire::PairedDevices list;
  if (pin_) list.devices.push_back(wire::PairedDevice{pin_->id, pin_->name});
  wire::Emit event = std::move(list);
  co_await emit(std::move(event));
}

// Reports nothing but a panic. The outcome of an aborted task passes silently, so callers can use
// this after an abort as well as after a normal end.
template <class Outcome>
asio::awaitable<void> BleEngine::report_task_panic(std::string_view label, const Outcome& outcome) {
  const auto* panicked = std::get_if<rt::Panicked>(&outcome);
  if (!panicked) co_return;
  co_await error(fmt::format("{} panicked: {}", label, panicked->what));
}

// ---- Commands ----

asio::awaitable<std::optional<std::vector<std::uint8_t>>> BleEngine::decode_payload(const std::string& text) {
  auto decoded = base64::decode(text);
  if (decoded) co_return std::move(*decoded);
  co_await error("invalid payload_b64: " + decoded.error().text());
  co_return std::nullopt;
}

// Commands that write to the phone decode their payload before looking at the link, so bad base64
// is reported as such even with no link. Manifest and state writes are queued whatever the link's
// state, while checkout and bundle writes are refused unless their characteristic is available.
asio::awaitable<void> BleEngine::handle_command(wire::HelperCommand command) {
  if (candidate_close_ != CandidateClose::None) {
    // While a candidate's last writes are drained, only commands that can redirect or end the
    // drain get through; new writes would prolong it.
    const bool admitted = std::holds_alternative<wire::StartPairing>(command) ||
                          std::holds_alternative<wire::CancelPairing>(command) ||
                          std::holds_alternative<wire::ListPaired>(command) ||
                          std::holds_alternative<wire::Forget>(command) || std::holds_alternative<wire::SetPin>(command);
    if (!admitted) {
      co_await log(wire::LogLevel::Warn, "Dropping new command while pairing candidate is closing");
      co_return;
    }
    // A new pin ends the drain at once. teardown_link clears candidate_close_ and empties link_,
    // so set_pin below no longer compares against the candidate.
    if (std::holds_alternative<wire::SetPin>(command)) {
      writes_.clear(true);
      co_await teardown_link();
    }
  }
  // Taken after the possible teardown above. It stays valid across the awaits below, because no
  // other handler runs until this one returns.
  const bool checkout_ready = link_.connected() && link_.checkout_in;
  if (auto* open = std::get_if<wire::OpenSession>(&command)) {
    auto bytes = co_await decode_payload(open->payload_b64);
    if (!bytes) co_return;
    writes_.queue_manifest(std::move(*bytes));
    pump_writes();
  } else if (auto* update = std::get_if<wire::UpdateState>(&command)) {
    auto bytes = co_await decode_payload(update->payload_b64);
    if (!bytes) co_return;
    writes_.replace_latest_state(std::move(*bytes));
    pump_writes();
  } else if (auto* queued = std::get_if<wire::UpdateStateQueued>(&command)) {
    auto bytes = co_await decode_payload(queued->payload_b64);
    if (!bytes) co_return;
    writes_.push(WriteTarget::StateIn, std::move(*bytes));
    pump_writes();
  } else if (std::holds_alternative<wire::CloseSession>(command)) {
    writes_.queue_session_ended();
    co_await log(wire::LogLevel::Info, "Session closed");
    pump_writes();
  } else if (std::holds_alternative<wire::SendCheckout>(command) || std::holds_alternative<wire::RevokeCheckout>(command) ||
             std::holds_alternative<wire::CheckoutDeleteAck>(command)) {
    // The reference points into command, which lives in the coroutine frame and so outlasts the
    // await below. The visitor must return a reference for every alternative, hence a static empty
    // string for those without a payload.
    const std::string& text = std::visit(
        [](const auto& c) -> const std::string& {
          if constexpr (requires { c.payload_b64; }) {
            return c.payload_b64;
          } else {
            static const std::string none;
            return none;
          }
        },
        command);
    auto bytes = co_await decode_payload(text);
    if (!bytes) co_return;
    if (!checkout_ready) {
      co_await error("checkout_in characteristic not available");
      co_return;
    }
    writes_.push(WriteTarget::CheckoutIn, std::move(*bytes));
    pump_writes();
  } else if (auto* pair = std::get_if<wire::PairMsg>(&command)) {
    if (!checkout_ready) {
      co_await error("checkout_in characteristic not available");
      co_return;
    }
    // This payload arrives as JSON rather than base64, so it is written out compactly and its
    // characters are sent as bytes.
    const std::string compact = wire::write_compact(pair->payload);
    writes_.push(WriteTarget::CheckoutIn, std::vector<std::uint8_t>(compact.begin(), compact.end()));
    pump_writes();
  } else if (auto* bundle = std::get_if<wire::SendBundle>(&command)) {
    auto bytes = co_await decode_payload(bundle->payload_b64);
    if (!bytes) co_return;
    if (!(link_.connected() && link_.transfer_in)) {
      co_await error("transfer_in characteristic not available");
      co_return;
    }
    writes_.push(WriteTarget::TransferIn, std::move(*bytes));
    pump_writes();
  } else if (auto* mode = std::get_if<wire::L2capMode>(&command)) {
    co_await l2cap_mode(std::move(*mode));
  } else if (auto* pin = std::get_if<wire::SetPin>(&command)) {
    co_await set_pin(std::move(*pin));
  } else if (std::holds_alternative<wire::StartPairing>(command)) {
    co_await start_pairing();
  } else if (std::holds_alternative<wire::CancelPairing>(command)) {
    co_await cancel_pairing();
  } else if (std::holds_alternative<wire::ListPaired>(command)) {
    co_await emit_paired_devices();
  } else if (auto* gone = std::get_if<wire::Forget>(&command)) {
    co_await forget(std::move(*gone));
  }
  // shutdown is consumed by the line loop and never arrives here.
}

asio::awaitable<void> BleEngine::l2cap_mode(wire::L2capMode command) {
  auto expectation = link::validate_l2cap_mode(command.mode, command.token, command.member_id);
  if (!expectation) {
    co_await error(std::move(expectation.error()));
    co_return;
  }
  // Only a set expectation needs the GATT data plane. An empty one passes on, so an expectation
  // can still be cleared after the plane has changed.
  if (*expectation && !(link_.connected() && link_.data_plane == wire::DataPlaneState::Gatt)) {
    co_await error("GATT data plane is unavailable for bundle transfer");
    co_return;
  }
  co_await set_transfer_expectation(std::move(*expectation));
}

asio::awaitable<void> BleEngine::set_transfer_expectation(TransferExpectation expectation) {
  // With no link task there is nobody to tell, so the expectation is dropped without an error.
  if (!expectation_tx_) co_return;
  if (!expectation_tx_->set(std::move(expectation))) co_await error("failed to update GATT transfer expectation");
}

// Without a device id the pin is cleared and scan and link are ended. With one, the existing link
// is kept if it already belongs to that device, which is how a paired candidate becomes the pinned
// phone.
asio::awaitable<void> BleEngine::set_pin(wire::SetPin command) {
  if (!command.device_id) {
    co_await log(wire::LogLevel::Info, "Pin cleared (unpaired)");
    writes_.clear(true);
    pin_.reset();
    pairing_armed_ = false;
    co_await stop_scan();
    co_await teardown_link();
    co_await set_status_device(std::nullopt);
    co_await set_helper_state(wire::HelperState::Idle);
    co_await emit_status();
    co_return;
  }
  const std::string& device_id = *command.device_id;
  // A running unpair is awaited to its end, whichever device it is for, so it cannot remove a bond
  // after the new link has started. Unlike settle_unpair_task, this wait has no time limit.
  if (unpair_task_) co_await join_unpair_task();
  std::optional<std::string> current;
  // The link counts before the old pin, since the two can differ during pairing. With pin A and a
  // linked candidate B, setting B gives changed = false and keeps the link; setting A gives
  // changed = true, drops B and reconnects to A.
  if (link_.exists()) current = link_.device_id;
  else if (pin_) current = pin_->id;
  const bool changed = !current || *current != device_id;
  writes_.clear(changed);
  pin_ = Pinned{device_id, command.name.value_or("phone")};
  forgotten_devices_.erase(device_id);
  // Besides making a late scan result be ignored, this lets reconnect_pinned act, as it does
  // nothing while pairing is armed.
  pairing_armed_ = false;
  co_await log(wire::LogLevel::Info, "Pin set to " + device_id);
  co_await set_status_device(device_id);
  co_await emit_status();
  if (changed) {
    co_await teardown_link();
  } else if (link_.exists()) {
    link_.pinned = true;
  }
  // Does nothing when the link was kept, because its task is still held in link_task_.
  co_await reconnect_pinned();
}

asio::awaitable<void> BleEngine::forget(wire::Forget command) {
  const std::string device_id = command.device_id;
  co_await log(wire::LogLevel::Info, "forget requested for " + device_id);
  // A device whose unpair is still running counts as matched too, so a repeated forget is
  // recognised although the pin and link are already gone.
  const bool matched = (pin_ && pin_->id == device_id) || (link_.exists() && link_.device_id == device_id) ||
                       (unpairing_device_id_ && *unpairing_device_id_ == device_id);
  const bool nothing_known = !pin_ && !link_.exists() && !unpairing_device_id_;
  // The running unpair of the same device is started again below; that of another device is
  // given its time to finish, since nothing else would remove its bond.
  if (unpairing_device_id_ && *unpairing_device_id_ != device_id) co_await settle_unpair_task();
  // Also raises unpair_generation_, so the task started below carries a number that a late
  // UnpairFinished from the earlier one cannot match.
  co_await abort_unpair_task();
  writes_.clear(matched || nothing_known);
  if (matched) {
    // Scans are given this set. The device stays in it until it is pinned again or a new
    // start_pairing clears the set.
    forgotten_devices_.insert(device_id);
    pairing_armed_ = false;
    co_await stop_scan();
    co_await teardown_link();
    pin_.reset();
    co_await set_status_device(std::nullopt);
    co_await set_helper_state(wire::HelperState::Idle);
  }
  // Sent before the unpair starts, so the desktop gets its list without waiting for the platform.
  co_await emit_paired_devices();
  // The unpair runs even for a device that matched nothing, as the system may still hold a bond
  // the engine does not know of.
  unpairing_device_id_ = device_id;
  unpair_task_ = rt::spawn_task(executor_, run_unpair_task(deps_.platform, wait(), device_id, engine_event_tx_,
                                                           unpair_generation_));
}

// ---- Tasks ----

asio::awaitable<void> BleEngine::stop_scan() {
  // Raised even when no task is held, so a ScanFinished already waiting in the channel is ignored.
  ++scan_generation_;
  if (!scan_task_) co_return;
  // The handle is moved out before the await, leaving scan_task_ empty. The join after the abort
  // makes sure the old scan has really ended before the caller goes on, for instance to start
  // another.
  rt::TaskHandle<void> task = std::move(*scan_task_);
  scan_task_.reset();
  task.abort();
  rt::Outcome<void> outcome = co_await task.async_join(asio::use_awaitable);
  co_await report_task_panic("pairing scan task", outcome);
}

asio::awaitable<void> BleEngine::start_scan() {
  co_await stop_scan();
  // The task must carry the value current after this line, since handle_engine_event compares
  // against it.
  ++scan_generation_;
  ScanInputs inputs{deps_.platform, wait(), forgotten_devices_, scan_generation_, engine_event_tx_};
  scan_task_ = rt::spawn_task(executor_, scan_for_candidate(std::move(inputs)));
  co_await set_helper_state(wire::HelperState::Scanning);
}

// Gives the task up: whatever it ended with, including a failure, is discarded. Safe to call with
// no task running.
asio::awaitable<void> BleEngine::abort_unpair_task() {
  ++unpair_generation_;
  unpairing_device_id_.reset();
  if (!unpair_task_) co_return;
  rt::TaskHandle<UnpairResult> task = std::move(*unpair_task_);
  unpair_task_.reset();
  task.abort();
  rt::Outcome<UnpairResult> ignored = co_await task.async_join(asio::use_awaitable);
  (void)ignored;
}

// Needs unpair_task_ to be set. Waits for the natural end and reports a failure as an error event;
// success is silent.
asio::awaitable<void> BleEngine::join_unpair_task() {
  // Read now because the id is reset before the failure text is built.
  const std::string label = unpairing_device_id_.value_or("unknown device");
  rt::TaskHandle<UnpairResult> task = std::move(*unpair_task_);
  unpair_task_.reset();
  rt::Outcome<UnpairResult> outcome = co_await task.async_join(asio::use_awaitable);
  // Makes the task's own UnpairFinished stale if it is still waiting in the channel, as when
  // set_pin or start_pairing did the joining.
  ++unpair_generation_;
  unpairing_device_id_.reset();
  if (const auto* result = std::get_if<UnpairResult>(&outcome)) {
    if (result->reason) co_await error("failed to unpair " + result->device_id + ": " + *result->reason);
    co_return;
  }
  const std::string failure = std::visit(
      [](const auto& f) -> std::string {
        // This alternative was handled above, but the visitor still has to compile for it and
        // return a string.
        if constexpr (std::is_same_v<std::decay_t<decltype(f)>, UnpairResult>) return {};
        else return rt::failure_text(f);
      },
      outcome);
  co_await error("failed to unpair " + label + ": unpair task failed: " + failure);
}

// Gives a running unpair at most kUnpairGrace to finish, then aborts it and says that the device
// stays bonded.
asio::awaitable<void> BleEngine::settle_unpair_task() {
  if (!unpair_task_) co_return;
  rt::Notifier wake;
  // The watch is set before finished() is first asked, so an end in between is not missed. The
  // task and the timer both wake the same notifier, and the loop then checks which of the two
  // happened.
  const std::uint64_t watch = unpair_task_->watch([wake] { wake.notify_one(); });
  const clock::SteadyTime deadline = deps_.clock.now_steady() + kUnpairGrace;
  clock::TimerHandle timer = deps_.clock.call_after(kUnpairGrace, [wake] { wake.notify_one(); });
  while (!unpair_task_->finished() && deps_.clock.now_steady() < deadline) {
    co_await wake.async_wait(asio::use_awaitable);
  }
  timer.cancel();
  unpair_task_->unwatch(watch);
  // A task that finished right at the deadline still counts as finished, so its real result is
  // reported.
  if (unpair_task_->finished()) {
    co_await join_unpair_task();
    co_return;
  }
  // Copied before abort_unpair_task resets the id.
  const std::string device = unpairing_device_id_.value_or("unknown device");
  co_await abort_unpair_task();
  const std::string text = fmt::format("unpair of {} did not finish within {}s and was given up; {} stays bonded",
                                       device, std::chrono::duration_cast<std::chrono::seconds>(kUnpairGrace).count(),
                                       device);
  warn("warning: " + text);
  co_await log(wire::LogLevel::Warn, text);
}

// ---- Pairing and the link lifecycle ----

asio::awaitable<void> BleEngine::start_pairing() {
  // While a candidate is closing, the request is only noted; finish_candidate_drain calls this
  // method again once the link is down. The last request wins, so a cancel after this turns it
  // back to StayIdle.
  if (candidate_close_ != CandidateClose::None) {
    candidate_close_ = CandidateClose::RestartPairing;
    co_return;
  }
  if (unpair_task_) co_await join_unpair_task();
  co_await log(wire::LogLevel::Info, "start_pairing requested \u2014 scanning");
  // Set before the radio check, so that pairing asked for while the radio is off begins when it
  // comes on.
  pairing_armed_ = true;
  // Asking to pair again is taken as permission to find phones that were forgotten earlier.
  forgotten_devices_.clear();
  if (radio_state_ != RadioState::On) {
    const std::string text = fmt::format("start_pairing ignored: Bluetooth state is {}", radio_state_name(radio_state_));
    co_await log(wire::LogLevel::Warn, text);
    co_await error(text);
    co_await set_helper_state(radio_helper_state(radio_state_));
    co_return;
  }
  // An existing link stays up during the scan; it is torn down only when a candidate is found.
  co_await start_scan();
}

asio::awaitable<void> BleEngine::cancel_pairing() {
  if (candidate_close_ != CandidateClose::None) {
    candidate_close_ = CandidateClose::StayIdle;
    co_return;
  }
  co_await log(wire::LogLevel::Info, "cancel_pairing requested");
  pairing_armed_ = false;
  co_await stop_scan();
  // An unpinned link is a pairing candidate. A pinned link is left alone, and settle_idle then
  // reports it as Ready if it is connected.
  if (link_.exists() && !link_.pinned) {
    // If writes are still waiting for a connected candidate, the link is kept for up to one second
    // to deliver them, and the teardown happens in finish_candidate_drain. Otherwise the link is
    // dropped at once.
    if (link_.connected() && link_.checkout_in && session_tx_ && writes_.pending()) {
      drain_generation_ = link_generation_;
      candidate_close_ = CandidateClose::StayIdle;
      const std::uint64_t generation = drain_generation_;
      // The callback captures a copy of the sender and the number rather than the engine itself.
      rt::Sender<EngineEvent> events = engine_event_tx_;
      // Never cancelled: a late deadline is recognised by its generation.
      deps_.clock.call_after(std::chrono::seconds(1), [events, generation]() mutable {
        events.try_send(EngineEvent(DrainDeadline{generation}));
      });
      co_await log(wire::LogLevel::Info, "Draining candidate writes before pairing teardown (maximum 1s)");
      pump_writes();
      co_return;
    }
    writes_.clear(true);
    co_await teardown_link();
  }
  co_await settle_idle();
  co_await emit_paired_devices();
}

// Ends a drain from whichever side comes first: the deadline, a failed write, a changed link or
// the last write done.
asio::awaitable<void> BleEngine::finish_candidate_drain(std::string_view outcome) {
  // Cleared before anything else, otherwise start_pairing below would only note the request again
  // instead of scanning.
  const CandidateClose action = std::exchange(candidate_close_, CandidateClose::None);
  if (action == CandidateClose::None) co_return;
  if (drain_generation_ != link_generation_) co_return;
  co_await log(wire::LogLevel::Info, fmt::format("Pairing candidate drain ended: {}", outcome));
  writes_.clear(true);
  co_await teardown_link();
  co_await emit_paired_devices();
  if (action == CandidateClose::RestartPairing) {
    co_await start_pairing();
  } else {
    co_await settle_idle();
  }
}

// Ends the link from the engine's side and resets all that belongs to it. It also works with no
// link task, and it cancels a drain in progress along with its waiting action.
asio::awaitable<void> BleEngine::teardown_link() {
  const CandidateClose action = std::exchange(candidate_close_, CandidateClose::None);
  if (action != CandidateClose::None) writes_.clear(true);
  // Raised before the await, so events the old task has already queued fail the generation check
  // in handle_session_event.
  ++link_generation_;
  session_tx_.reset();
  expectation_tx_.reset();
  if (link_task_) {
    rt::TaskHandle<void> task = std::move(*link_task_);
    link_task_.reset();
    task.abort();
    rt::Outcome<void> outcome = co_await task.async_join(asio::use_awaitable);
    co_await report_task_panic("pairing link task", outcome);
  }
  link_ = Link{};
  co_await sync_capabilities();
  writes_.link_lost();
}

// Chooses the state to rest in after pairing ends: Ready with a live link, the radio's own state
// when it is not on, Idle with no pin, and otherwise a new link to the pinned phone.
asio::awaitable<void> BleEngine::settle_idle() {
  if (link_task_ && link_.connected()) {
    co_await set_helper_state(wire::HelperState::Ready);
    co_return;
  }
  std::optional<std::string> device;
  if (pin_) device = pin_->id;
  co_await set_status_device(std::move(device));
  if (!pin_ || radio_state_ != RadioState::On) {
    co_await set_helper_state(radio_helper_state(radio_state_));
    co_return;
  }
  co_await reconnect_pinned();
}

// Starts a link only if the radio is on, pairing is not armed, no link task is held and a pin
// exists, so it can be called freely. It sets no helper state; the task's Connecting event does
// that.
asio::awaitable<void> BleEngine::reconnect_pinned() {
  if (radio_state_ != RadioState::On || pairing_armed_ || link_task_ || !pin_) co_return;
  co_await spawn_link_task(pin_->id, pin_->name, true);
}

// No link task may be held when this is called: the scan result path tears the old one down first,
// and reconnect_pinned checks. The new task gets fresh channels, so requests meant for an earlier
// link cannot reach it.
asio::awaitable<void> BleEngine::spawn_link_task(std::string device_id, std::string name, bool pinned) {
  const std::uint64_t generation = ++link_generation_;
  auto writes = rt::unbounded_channel<WriteRequest>();
  auto expectation = rt::LatestValue<TransferExpectation>::make();
  // The id and name are copied here because they are moved into link_ below.
  LinkTaskStart start{device_id, name, pinned, generation, std::move(writes.second), std::move(expectation.second),
                      session_event_tx_};
  link_task_ = deps_.links.start(executor_, std::move(start));
  session_tx_ = std::move(writes.first);
  expectation_tx_.emplace(std::move(expectation.first));
  link_ = Link{LinkPhase::Connecting, std::move(device_id), std::move(name), pinned};
  co_await sync_capabilities();
  writes_.link_lost();
}

// For a link that reported its own failure: it joins without aborting, so it relies on the task
// ending by itself. Use teardown_link for a link that is still running.
asio::awaitable<void> BleEngine::release_finished_link() {
  if (link_task_) {
    rt::TaskHandle<void> task = std::move(*link_task_);
    link_task_.reset();
    rt::Outcome<void> outcome = co_await task.async_join(asio::use_awaitable);
    co_await report_task_panic("pairing link task", outcome);
  }
  session_tx_.reset();
  expectation_tx_.reset();
  link_ = Link{};
  co_await sync_capabilities();
  writes_.clear(true);
}

// ---- Engine and session events ----

asio::awaitable<void> BleEngine::handle_engine_event(EngineEvent event) {
  if (const auto* drain = std::get_if<DrainDeadline>(&event)) {
    // A timer can outlive its drain. If a drain on link generation 4 ends early, teardown makes it
    // 5; the next candidate's teardown and start make it 7, so a second drain carries 7 and the
    // old deadline with 4 is ignored.
    if (candidate_close_ != CandidateClose::None && drain->generation == drain_generation_) {
      co_await finish_candidate_drain("deadline; delivery unconfirmed");
    }
    co_return;
  }
  if (const auto* unpaired = std::get_if<UnpairFinished>(&event)) {
    if (unpaired->generation == unpair_generation_ && unpair_task_) co_await join_unpair_task();
    co_return;
  }
  auto& finished = std::get<ScanFinished>(event);
  // The armed flag is checked as well as the number, because set_pin disarms pairing without
  // raising scan_generation_.
  if (finished.generation != scan_generation_ || !pairing_armed_) co_return;
  // The scan has already reported, so it is joined without an abort.
  if (scan_task_) {
    rt::TaskHandle<void> task = std::move(*scan_task_);
    scan_task_.reset();
    rt::Outcome<void> outcome = co_await task.async_join(asio::use_awaitable);
    co_await report_task_panic("pairing scan task", outcome);
  }
  if (std::holds_alternative<ScanTimedOut>(finished.outcome)) {
    wire::Emit report = wire::Error{"pairing scan timed out"};
    co_await end_pairing_attempt(std::move(report), "pairing scan timed out");
  } else if (auto* failed = std::get_if<ScanFailed>(&finished.outcome)) {
    const std::string text = "pairing failed: " + failed->text;
    wire::Emit report = wire::PairingFailed{text};
    co_await end_pairing_attempt(std::move(report), text);
  } else {
    auto& found = std::get<ScanFound>(finished.outcome);
    // Only now is a previous link, even a pinned one, given up for the candidate. pairing_armed_
    // stays true, which keeps reconnect_pinned away until the candidate is pinned or the attempt
    // ends.
    writes_.clear(true);
    co_await teardown_link();
    co_await set_status_device(found.device_id);
    co_await spawn_link_task(found.device_id, found.name, false);
  }
}

asio::awaitable<void> BleEngine::handle_session_event(SessionEvent event) {
  // Events from a link that was replaced or torn down stop here, so the code below may take it
  // that they concern link_.
  if (event.generation != link_generation_) co_return;
  if (candidate_close_ != CandidateClose::None) {
    co_await handle_drain_session_event(std::move(event.kind));
    co_return;
  }
  auto& kind = event.kind;
  if (std::holds_alternative<session::Connecting>(kind)) {
    co_await set_helper_state(wire::HelperState::Connecting);
  } else if (std::holds_alternative<session::Connected>(kind)) {
    co_await set_helper_state(wire::HelperState::Connected);
  } else if (auto* ready = std::get_if<session::Ready>(&kind)) {
    writes_.link_lost();
    Link current = link_;
    // A Ready with no link on record is taken to be the pinned phone, with its id and name if
    // there is a pin.
    if (!current.exists()) {
      current = Link{};
      current.pinned = true;
      if (pin_) {
        current.device_id = pin_->id;
        current.name = pin_->name;
      }
    }
    // The session may report another id than the one the link was started with; that id replaces
    // it in the status before the candidate is announced.
    if (ready->announce && ready->device_id && current.exists()) {
      current.device_id = *ready->device_id;
      co_await set_status_device(current.device_id);
    }
    if (ready->announce) {
      wire::Emit candidate = wire::Candidate{current.device_id, current.name.empty() ? std::string("phone") : current.name};
      co_await emit(std::move(candidate));
    }
    current.phase = LinkPhase::Connected;
    current.data_plane = ready->data_plane;
    current.checkout_in = ready->checkout_in;
    current.transfer_in = ready->transfer_in;
    // link_ must be stored before the calls below: sync_capabilities reads it, and pump_writes
    // does nothing until it is connected.
    link_ = std::move(current);
    co_await sync_capabilities();
    co_await set_helper_state(wire::HelperState::Ready);
    pump_writes();
  } else if (std::holds_alternative<session::Rediscovering>(kind)) {
    if (link_.exists()) link_.phase = LinkPhase::Rediscovering;
    co_await sync_capabilities();
    writes_.link_lost();
    co_await set_helper_state(wire::HelperState::Rediscovering);
  } else if (auto* reconnecting = std::get_if<session::Reconnecting>(&kind)) {
    if (link_.exists()) link_.phase = LinkPhase::Reconnecting;
    co_await sync_capabilities();
    writes_.link_lost();
    co_await log(wire::LogLevel::Warn, reconnecting->message);
    co_await set_helper_state(wire::HelperState::Reconnecting);
  } else if (auto* pairing = std::get_if<session::PairingFailed>(&kind)) {
    // The task must be released before the attempt is ended, because reconnect_pinned, reached
    // through settle_idle, does nothing while link_task_ is held.
    co_await release_finished_link();
    wire::Emit report = wire::PairingFailed{pairing->message};
    co_await end_pairing_attempt(std::move(report), pairing->message);
  } else if (auto* bond = std::get_if<session::BondRefused>(&kind)) {
    co_await release_finished_link();
    wire::Emit report = wire::BondRefused{bond->message};
    co_await end_pairing_attempt(std::move(report), bond->message);
  } else if (auto* done = std::get_if<session::WriteDone>(&kind)) {
    co_await finish_write(done->write_id, std::move(done->error));
  } else if (auto* rejected = std::get_if<session::CheckoutAuthRejected>(&kind)) {
    // For an unpinned candidate during pairing, the rejection means the phone refused to pair,
    // which ends the attempt. On any other link it is treated as one failed write and the link
    // stays up.
    if (pairing_armed_ && link_.exists() && !link_.pinned) {
      writes_.clear(true);
      co_await teardown_link();
      wire::Emit report = wire::PairingRefused{rejected->error};
      co_await end_pairing_attempt(std::move(report), rejected->error);
    } else {
      co_await finish_write(rejected->write_id, std::move(rejected->error));
    }
  } else if (auto* phone = std::get_if<session::PhoneCommand>(&kind)) {
    wire::Emit cmd = wire::Cmd{base64::encode(phone->bytes)};
    co_await emit(std::move(cmd));
  } else if (auto* forward = std::get_if<session::Forward>(&kind)) {
    co_await emit(std::move(forward->event));
  } else if (auto* message = std::get_if<session::Log>(&kind)) {
    co_await log(message->level, std::move(message->message));
  }
}

// While draining, logs and forwarded events still go out and phone commands are dropped. Write
// outcomes move the drain forward, and any other event means the link has changed and ends it.
asio::awaitable<void> BleEngine::handle_drain_session_event(SessionEventKind kind) {
  if (auto* forward = std::get_if<session::Forward>(&kind)) {
    co_await emit(std::move(forward->event));
    co_return;
  }
  if (auto* message = std::get_if<session::Log>(&kind)) {
    co_await log(message->level, std::move(message->message));
    co_return;
  }
  if (std::holds_alternative<session::PhoneCommand>(kind)) co_return;
  std::optional<std::uint64_t> write_id;
  std::optional<std::string> failure;
  if (auto* done = std::get_if<session::WriteDone>(&kind)) {
    write_id = done->write_id;
    failure = std::move(done->error);
  } else if (auto* rejected = std::get_if<session::CheckoutAuthRejected>(&kind)) {
    write_id = rejected->write_id;
    failure = std::move(rejected->error);
  }
  if (!write_id) {
    co_await finish_candidate_drain("link changed; delivery unconfirmed");
    co_return;
  }
  if (!writes_.finish(*write_id)) co_return;  // the outcome of an earlier hand-over
  if (failure) {
    co_await error(std::move(*failure));
    co_await finish_candidate_drain("write failed; delivery unconfirmed");
    co_return;
  }
  // Hands over the next waiting write, if there is one, before asking whether the drain is done.
  pump_writes();
  if (!writes_.pending()) co_await finish_candidate_drain("ATT writes completed");
}

// Common end of a pairing attempt that failed, called when no candidate link is left.
asio::awaitable<void> BleEngine::end_pairing_attempt(wire::Emit event, std::string text) {
  // Must come before settle_idle, which could not reconnect the pinned phone while pairing is
  // armed.
  pairing_armed_ = false;
  co_await log(wire::LogLevel::Warn, std::move(text));
  co_await emit(std::move(event));
  co_await settle_idle();
}

// Settles one write and lets the next one go. A failure is reported both as a log line and as an
// error event, and does not hold up the rest of the queue.
asio::awaitable<void> BleEngine::finish_write(std::uint64_t write_id, std::optional<std::string> error_text) {
  if (!writes_.finish(write_id)) co_return;  // the outcome of an earlier hand-over
  if (error_text) {
    co_await log(wire::LogLevel::Error, *error_text);
    co_await error(std::move(*error_text));
  }
  pump_writes();
}

// Keeps at most one write with the link task. It is called after something is queued, after a link
// becomes ready and after a write's outcome, and does nothing if the link is not connected or a
// write is still out.
void BleEngine::pump_writes() {
  if (!link_.connected() || writes_.handed_over()) return;
  std::optional<WriteRequest> next = writes_.next();
  if (!next || !session_tx_) return;
  // Marked only when the link task's channel took the request; otherwise the queue stays free for
  // a later call to try.
  if (session_tx_->try_send(std::move(*next))) writes_.mark_handed_over();
}

}  // namespace palisor::ble_helper::engine
