// The phase machine of the helper supervisor: its phases, the inputs that move them, the
// exponential back-off between failed starts, the stop at a helper program that cannot be started
// at all and the "companion:driver_status" payload. Pure functions; the supervisor task alone
// calls them.
#pragma once

#include "core/json.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::companion {

// Unavailable: the helper program is missing or cannot be executed. Retrying on a timer cannot
// mend that, so the supervisor waits there for the next Start (a command that needs the helper).
enum class PhaseKind { Idle, Spawning, Running, BackingOff, ShuttingDown, Unavailable };

struct DriverPhase {
  PhaseKind kind = PhaseKind::Idle;
  std::uint32_t attempt = 0;              // with BackingOff: the counter on entry
  std::chrono::milliseconds wait{0};      // with BackingOff
  std::string reason{};                   // with Unavailable: the spawn's error, naming the program
  friend bool operator==(const DriverPhase&, const DriverPhase&) = default;
};

// Why a helper did not start. `program_unusable`: the program is missing or the system refused to
// execute it, so a retry fails the same way until someone installs it.
struct HelperSpawnFailure {
  std::string text;
  bool program_unusable = false;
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

// One step; `attempt` is the supervisor's counter that persists across phases (a ready helper
// leaves it as it is; the supervisor sets it to 0 when a helper that stayed up ends).
DriverStep advance_driver(const DriverPhase& phase, std::uint32_t& attempt, DriverInput input);

// A spawn that found the helper program unusable: spawning moves to Unavailable with `reason`
// (no timer); the attempt counter starts again, as the next Start is a fresh try.
DriverStep helper_program_unusable(const DriverPhase& phase, std::uint32_t& attempt, std::string reason);

}  // namespace palisor::companion
