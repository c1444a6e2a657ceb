/*
 * Keeps the desktop's side of one observation session. Opening stores the token and manifest, each
 * update replaces a stored state text, and closing leaves only the ended text behind. A text is
 * stored before the sealed message that carries it is sent, so a failed send returns an error but
 * the text remains for a replay. The slots are locked one after another, never nested, so the
 * order of the writes matters to the inbound code that reads them meanwhile.
 */
#include "companion/session/live_session.hpp"

#include "companion/ble_bridge_state.hpp"
#include "companion/driver_supervisor.hpp"
#include "companion/bridge_driver.hpp"
#include "companion/bundle_channel.hpp"
#include "companion/sealed_send.hpp"
#include "companion/session/session_manifest.hpp"
#include "companion/session/state_stamp.hpp"
#include "core/logging.hpp"

#include <cstdlib>
#include <utility>

namespace palisor::companion {
namespace {

// Returns a reference into the manifest, valid only as long as the manifest is. The lambda's
// explicit return type keeps it from returning a temporary copy.
const std::string& live_session_token_of(const Manifest& manifest) {
  return std::visit([](const auto& body) -> const std::string& { return body.session_token; }, manifest.body);
}

void store(std::mutex& mutex, std::optional<std::string>& slot, std::optional<std::string> value) {
  std::lock_guard lock(mutex);
  slot = std::move(value);
}

void emit_sleep_guard(const AppHandle& app, std::string_view status) {
  OrderedJson payload;
  payload["status"] = status;
  (void)app.emit(std::string(kSleepGuardEvent), payload);
}

}  // namespace

std::optional<std::string_view> observer_role_override() {
  const char* value = std::getenv("PALISOR_DEV_FORCE_SECONDARY");
  // Unset means no override; a variable that is set but empty still counts as one. The view
  // returned below points into the environment's own storage.
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

std::expected<void, std::string> ensure_bridge(BleBridgeState& bridge) {
  return send_driver_message(bridge, driver::Start{});
}

void acquire_sleep_guard(const AppHandle& app, BleBridgeState& bridge) {
  std::optional<std::string> failure;
  bool was_failed = false;
  {
    std::lock_guard lock(bridge.sleep_guard_mutex);
    if (bridge.sleep_guard == SleepGuardState::Held) return;
    // Remembered before the new attempt overwrites the state, so that repeated failures are each
    // logged but only the first one sends an event.
    was_failed = bridge.sleep_guard == SleepGuardState::Failed;
    auto taken = bridge.session_ports.sleep_inhibitor->acquire(kSleepGuardReason);
    if (taken) {
      bridge.sleep_inhibition = std::move(*taken);
      bridge.sleep_guard = SleepGuardState::Held;
    } else {
      failure = std::move(taken.error());
      bridge.sleep_guard = SleepGuardState::Failed;
    }
  }
  // Events go out after the mutex is released, so a listener that reaches the sleep guard again
  // does not block on it.
  if (!failure) {
    emit_sleep_guard(app, "held");
    return;
  }
  logging::warn(kBridgeTarget, "sleep-guard acquisition failed: {}", *failure);
  if (!was_failed) emit_sleep_guard(app, "failed");
}

void release_sleep_guard(BleBridgeState& bridge) {
  std::lock_guard lock(bridge.sleep_guard_mutex);
  bridge.sleep_inhibition.reset();
  // Going back to None also forgets an earlier failure, so the next failed attempt is announced
  // again.
  bridge.sleep_guard = SleepGuardState::None;
}

void post_bundle_session_open(BleBridgeState& bridge, bool open) {
  submit_transfer_message(bridge, transfer::SessionOpen{open});
}

std::expected<void, std::string> open_live_session(const AppHandle& app, BleBridgeState& bridge,
                                                   const Manifest& manifest) {
  if (auto valid = validate_manifest(manifest); !valid) return std::unexpected(valid.error().display());
  const std::string& token = live_session_token_of(manifest);
  // Both checks come before any slot is touched, so a refused manifest leaves an earlier session
  // as it was. A token of exactly 1024 bytes is accepted, one of 1025 is not.
  if (token.size() > kMaxSessionTokenBytes) {
    return std::unexpected(fmt::format("session_token is longer than {} bytes", kMaxSessionTokenBytes));
  }
  std::string text = write_session_manifest(manifest, desktop_host_name(*bridge.session_ports.host_names));
  {
    std::lock_guard lock(bridge.live_session_mutex);
    // Replaces the whole record, so the seq count and the open prompt of an earlier session do not
    // carry over.
    bridge.live_session = LiveSessionRecord{token, std::nullopt, 0};
  }
  store(bridge.last_state_mutex, bridge.last_state, std::nullopt);
  store(bridge.queued_state_mutex, bridge.queued_state, std::nullopt);
  // Copied here because the send below moves the text away. The stored form is the one without the
  // observer role override.
  store(bridge.open_manifest_mutex, bridge.open_manifest, text);
  acquire_sleep_guard(app, bridge);
  logging::info(kBridgeTarget, "session opened — sending manifest, arming watchdog");
  // An early return from any of these sends leaves the record and the sleep guard in place until
  // close_live_session.
  if (auto sent = send_driver_message(bridge, driver::Start{}); !sent) return sent;
  if (auto sent = send_driver_message(bridge, driver::SessionOpened{}); !sent) return sent;
  if (auto sent = send_sealed_helper_command(bridge, "open_session", apply_observer_role(std::move(text), observer_role_override()));
      !sent) {
    return sent;
  }
  post_bundle_session_open(bridge, true);
  return {};
}

std::expected<void, std::string> update_live_state(BleBridgeState& bridge, StateBody body) {
  if (auto sent = send_driver_message(bridge, driver::Start{}); !sent) return sent;
  // Worked out before the body is moved into the state message, because the choice of slot and
  // command below still needs it.
  const bool voice = std::holds_alternative<state::VoiceStatus>(body);
  {
    std::lock_guard lock(bridge.live_session_mutex);
    LiveSessionRecord& record = bridge.live_session;
    if (auto* pause = std::get_if<state::MtsPause>(&body)) {
      record.mts_prompt_interval = pause->interval;
    } else if (auto* running = std::get_if<state::Running>(&body)) {
      // The phone resumes after the last command the desktop applied, whatever the page sent.
      running->last_seq_applied = record.last_accepted_seq;
      record.mts_prompt_interval.reset();
    } else if (!voice) {
      // Every other kind closes the prompt; a voice status may arrive in the middle of one and
      // leaves it open.
      record.mts_prompt_interval.reset();
    }
  }
  auto text = build_state_message(bridge, StateUpdate{std::move(body), 2});
  // Nothing is stored or sent when the text cannot be built, but the prompt change above has
  // already taken effect.
  if (!text) return std::unexpected(std::move(text.error()));
  if (voice) {
    // A separate slot keeps a voice status from replacing last_state, the text that answers the
    // phone's request_state.
    store(bridge.queued_state_mutex, bridge.queued_state, *text);
  } else {
    store(bridge.last_state_mutex, bridge.last_state, *text);
  }
  return send_sealed_helper_command(bridge, voice ? "update_state_queued" : "update_state", *text);
}

std::expected<void, std::string> close_live_session(BleBridgeState& bridge) {
  post_bundle_session_open(bridge, false);
  release_sleep_guard(bridge);
  bool open = false;
  {
    std::lock_guard lock(bridge.live_session_mutex);
    open = bridge.live_session.token.has_value();
  }
  std::string final_text;
  if (open) {
    // Built while the record still holds the session's token. A repeated close takes the other
    // branch and keeps the stored ended text, so a late request or end for that session can still
    // be matched.
    final_text = build_state_message(bridge, StateUpdate{state::Ended{}, 2}).value_or(ended_state_message());
  } else {
    std::lock_guard lock(bridge.ended_state_mutex);
    final_text = bridge.ended_state.value_or(ended_state_message());
  }
  // Stored before the record is cleared: once the token is gone, readers turn to ended_state and
  // would otherwise find an older session's text.
  store(bridge.ended_state_mutex, bridge.ended_state, final_text);
  store(bridge.open_manifest_mutex, bridge.open_manifest, std::nullopt);
  store(bridge.last_state_mutex, bridge.last_state, std::nullopt);
  store(bridge.queued_state_mutex, bridge.queued_state, std::nullopt);
  {
    std::lock_guard lock(bridge.live_session_mutex);
    bridge.live_session = LiveSessionRecord{};
  }
  {
    std::lock_guard lock(bridge.expected_clip_mutex);
    bridge.expected_clip.reset();
  }
  // By now every slot is cleared, so a failure here reports an error without leaving the session
  // half open. The ended state is sent before the close line.
  if (auto sent = send_driver_message(bridge, driver::SessionClosed{}); !sent) return sent;
  (void)send_sealed_helper_command(bridge, "update_state_queued", final_text);
  return send_driver_message(bridge, driver::Line{std::string(kCloseSessionLine)});
}

}  // namespace palisor::companion
