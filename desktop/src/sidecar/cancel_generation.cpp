#include "sidecar/cancel_generation.hpp"

#include "sidecar/generation_admission.hpp"
#include "sidecar/sidecar_state.hpp"

#include <fmt/format.h>

namespace palisor::sidecar {

bool cancel_kill_fallback(SidecarProcessState& state, const AppHandle& app, std::uint64_t spawn_generation) {
  SidecarRunState previous;
  TakenChild taken;
  {
    // The check, the state change and the take are one step: a child a start put in place
    // meanwhile is never killed.
    std::lock_guard lock(state.process_mutex);
    const bool held = state.process.child || state.process.stdin || state.process.reply_sender ||
                      state.process.reply_receiver;
    if (state.process.generation != spawn_generation || !held) return false;
    previous = std::exchange(state.process.run_state, SidecarRunState::Stopped);
    taken = take_sidecar_child(state.process);
  }
  dispose_sidecar_child(std::move(taken), &app.runtime());
  state.pid.store(0);
  remove_sidecar_pid(state);
  diagnostic_line(state, fmt::format("[sidecar] state: {} -> Stopped (Cancelled (kill fallback))",
                                     run_state_text(previous)));
  if (auto emitted = emit_sidecar_state_change(
          app, {SidecarRunState::Stopped, previous, "Cancelled (kill fallback)", true, tokens_per_sec(state)});
      !emitted) {
    diagnostic_line(state, fmt::format("[sidecar] emit sidecar-state-change failed: {}", emitted.error()));
  }
  OrderedJson degraded = OrderedJson::object();
  degraded["reason"] = "cooperative_cancel_failed";
  (void)app.emit("sidecar-cancel-degraded", degraded);
  return true;
}

std::expected<void, std::string> cancel_generation(SidecarProcessState& state, const AppHandle& app,
                                                   const std::optional<std::string>& request_id) {
  if (!request_id || !valid_request_id(*request_id)) return {};
  const CancelDecision decision = decide_cancel(state, *request_id);
  if (decision.kind == CancelDecision::Kind::Nothing) return {};
  if (decision.kind == CancelDecision::Kind::Wait) {
    switch (decision.outcome->wait_settled()) {
      case CancelOutcome::Registered: wait_for_generation_end(state); return {};
      case CancelOutcome::Evicted: return std::unexpected(std::string(kCancelEvicted));
      default: return {};
    }
  }

  diagnostic_line(state, "[sidecar] generation cancelled by user");
  std::uint64_t spawn_generation = 0;
  {
    std::lock_guard lock(state.process_mutex);
    spawn_generation = state.process.generation;
  }
  if (auto sent = serialize_sidecar_request(state, CancelRequest{}); !sent) {
    diagnostic_line(state, "[sidecar] failed to send cancel, falling back to kill");
  } else if (wait_for_generation_end(state, app.runtime().clock(), state.settings.cancel_wait)) {
    diagnostic_line(state, "[sidecar] cooperative cancel succeeded");
    return {};
  } else {
    diagnostic_line(state, "[sidecar] cooperative cancel timed out (3s), falling back to kill");
  }
  (void)cancel_kill_fallback(state, app, spawn_generation);
  wait_for_generation_end(state);
  return {};
}

}  // namespace palisor::sidecar
