/*
 * Decides what the supervisor does next without touching a process or timer itself. advance_driver
 * turns the current phase and one input into a new phase, an action and, on a change of phase, a
 * status payload; the caller has to store that phase and carry out the action. The failure counter
 * is changed in place through the reference and sets the length of each wait.
 */
#include "companion/driver_phase.hpp"

#include <algorithm>
#include <limits>

namespace palisor::companion {

std::chrono::milliseconds backoff_wait(std::uint32_t attempt) {
  // Attempt 0 is treated like 1, so the subtraction cannot wrap. Attempt 3 gives 1 << 2 = 4
  // seconds; from attempt 6 the exponent stays at 5, and 32 is cut to 30.
  const std::uint32_t exponent = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 5);
  const std::uint32_t seconds = std::min<std::uint32_t>(1u << exponent, 30);
  return std::chrono::seconds(seconds);
}

std::string_view phase_name(PhaseKind kind) {
  switch (kind) {
    case PhaseKind::Idle: return "idle";
    case PhaseKind::Spawning: return "spawning";
    case PhaseKind::Running: return "running";
    case PhaseKind::BackingOff: return "backing_off";
    case PhaseKind::ShuttingDown: return "shutting_down";
    case PhaseKind::Unavailable: return "unavailable";
  }
  return "idle";
}

OrderedJson driver_status_payload(const DriverPhase& phase) {
  OrderedJson payload;
  payload["phase"] = phase_name(phase.kind);
  if (phase.kind == PhaseKind::BackingOff) {
    payload["attempt"] = phase.attempt;
    payload["wait_ms"] = phase.wait.count();
  }
  if (phase.kind == PhaseKind::Unavailable) payload["reason"] = phase.reason;
  return payload;
}

DriverStep advance_driver(const DriverPhase& phase, std::uint32_t& attempt, DriverInput input) {
  // Starts as a copy of the current phase, so an input the switch does not name for that phase
  // changes nothing.
  DriverStep step{phase, DriverAction::None, std::nullopt};
  auto to = [&](PhaseKind kind, DriverAction action) {
    step.phase = DriverPhase{kind, 0, std::chrono::milliseconds(0)};
    step.action = action;
  };
  auto back_off = [&] {
    // Stays at the maximum, since wrapping to 0 would shorten the wait from 30 seconds to 1.
    if (attempt != std::numeric_limits<std::uint32_t>::max()) ++attempt;
    step.phase = DriverPhase{PhaseKind::BackingOff, attempt, backoff_wait(attempt)};
    step.action = DriverAction::BackOff;
  };
  switch (phase.kind) {
    case PhaseKind::Idle:
      if (input == DriverInput::Start) to(PhaseKind::Spawning, DriverAction::Spawn);
      if (input == DriverInput::Shutdown) to(PhaseKind::ShuttingDown, DriverAction::None);
      break;
    case PhaseKind::Spawning:
      // The counter is kept: it starts over only once the helper has stayed up (the supervisor's
      // kSteadyUptime), so a helper that ends just after its ready still waits longer each time.
      if (input == DriverInput::HelperReady) to(PhaseKind::Running, DriverAction::None);
      if (input == DriverInput::HelperExited) back_off();
      if (input == DriverInput::Shutdown) to(PhaseKind::ShuttingDown, DriverAction::Kill);
      break;
    case PhaseKind::Running:
      if (input == DriverInput::HelperExited) back_off();
      if (input == DriverInput::Shutdown) to(PhaseKind::ShuttingDown, DriverAction::Kill);
      break;
    case PhaseKind::BackingOff:
      if (input == DriverInput::Shutdown) to(PhaseKind::ShuttingDown, DriverAction::None);
      if (input == DriverInput::RetryNow) to(PhaseKind::Spawning, DriverAction::Spawn);
      break;
    case PhaseKind::Unavailable:
      if (input == DriverInput::Start) to(PhaseKind::Spawning, DriverAction::Spawn);
      if (input == DriverInput::Shutdown) to(PhaseKind::ShuttingDown, DriverAction::None);
      break;
    // No input leads out of this phase, so a late RetryNow cannot start another helper during
    // shutdown.
    case PhaseKind::ShuttingDown:
      break;
  }
  if (step.phase.kind != phase.kind) step.status = driver_status_payload(step.phase);
  return step;
}

DriverStep helper_program_unusable(const DriverPhase& phase, std::uint32_t& attempt, std::string reason) {
  DriverStep step{phase, DriverAction::None, std::nullopt};
  // In any other phase the phase and the counter stay as they are.
  if (phase.kind != PhaseKind::Spawning) return step;
  attempt = 0;
  step.phase = DriverPhase{PhaseKind::Unavailable, 0, std::chrono::milliseconds(0), std::move(reason)};
  step.status = driver_status_payload(step.phase);
  return step;
}

}  // namespace palisor::companion
