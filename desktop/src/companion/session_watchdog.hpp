// The session-open watchdog: a freshly opened live session gives the phone 10 seconds to connect;
// without a connected edge by then the supervisor kills the helper. A pure state machine owned by
// the supervisor task; its timers post ticks into the supervisor's inbox.
#pragma once

#include "platform/clock/clock.hpp"

#include <chrono>
#include <optional>

namespace palisor::companion {

inline constexpr std::chrono::seconds kWatchdogWindow{10};

enum class WatchdogAction { Schedule, Nothing, Expired };

struct SessionWatchdog {
  std::optional<clock::SteadyTime> deadline;  // none: disarmed
};

struct WatchdogOpen { clock::SteadyTime now; };
struct WatchdogConnected {};
struct WatchdogClose {};
struct WatchdogTickAt { clock::SteadyTime now; };

WatchdogAction watchdog_step(SessionWatchdog& watchdog, WatchdogOpen input);
WatchdogAction watchdog_step(SessionWatchdog& watchdog, WatchdogConnected input);
WatchdogAction watchdog_step(SessionWatchdog& watchdog, WatchdogClose input);
WatchdogAction watchdog_step(SessionWatchdog& watchdog, WatchdogTickAt input);

}  // namespace palisor::companion
