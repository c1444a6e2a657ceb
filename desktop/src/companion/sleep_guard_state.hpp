// What became of the keep-awake guard that a live session takes: none taken, held, or the system
// refused it. Behind BleBridgeState::sleep_guard_mutex.
#pragma once

#include <cstdint>
#include <string_view>

namespace palisor::companion {

enum class SleepGuardState : std::uint8_t { None, Held, Failed };

// "none", "held" or "failed".
constexpr std::string_view sleep_guard_name(SleepGuardState state) {
  switch (state) {
    case SleepGuardState::None: return "none";
    case SleepGuardState::Held: return "held";
    case SleepGuardState::Failed: return "failed";
  }
  return "none";
}

}  // namespace palisor::companion
