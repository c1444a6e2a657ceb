// The phase machine of the helper supervisor: five phases, the inputs that move them, the
// exponential back-off between failed starts and the "companion:driver_status" payload. Pure
// functions; the supervisor task alone calls them.
#pragma once

#include "core/json.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace palisor::companion {

enum class PhaseKind { Idle, Spawning, Running, BackingOff, ShuttingDown };

struct DriverPhase {
  PhaseKind kind = PhaseKind::Idle;
  std::uint32_t attempt = 0;              // with BackingOff: the counter on entry
  std::chrono::milliseconds wait{0};      // with BackingOff
  friend bool operator==(const DriverPhase&, const DriverPhase&) = default;
};

enum class DriverInput { Start, HelperReady, HelperExited, Shutdown, RetryNow };

// What the supervisor does after a step: nothing, start a helper, kill the helper, or start the
// back-off timer for the new phase's wait.
enum class DriverAction { None, Spawn, Kill, BackOff };

struct DriverStep {
  DriverPhase phase;
  DriverAction action = DriverAction::None;
  std::optional<OrderedJson> status;  // the "companion:driver_status" payload when the phase changed
};

// The wait after the given (already incremented) failure count: 1, 2, 4, 8, 16, then 30 seconds.
std::chrono::milliseconds backoff_wait(std::uint32_t attempt);

std::string_view phase_name(PhaseKind kind);

OrderedJson driver_status_payload(const DriverPhase& phase);

// One step; `attempt` is the supervisor's counter that persists across phases.
DriverStep advance_driver(const DriverPhase& phase, std::uint32_t& attempt, DriverInput input);

}  // namespace palisor::companion
