/*
 * Keeps one optional deadline and answers each event with the supervisor's next action.
 */
#include "companion/session_watchdog.hpp"

namespace palisor::companion {

WatchdogAction watchdog_step(SessionWatchdog& watchdog, WatchdogOpen input) {
  // Opened at 0 s and again at 5 s, the deadline moves to 15 s, so the first timer's tick at 10 s
  // does nothing.
  watchdog.deadline = input.now + kWatchdogWindow;
  return WatchdogAction::Schedule;
}

WatchdogAction watchdog_step(SessionWatchdog& watchdog, WatchdogConnected) {
  watchdog.deadline.reset();
  return WatchdogAction::Nothing;
}

WatchdogAction watchdog_step(SessionWatchdog& watchdog, WatchdogClose) {
  watchdog.deadline.reset();
  return WatchdogAction::Nothing;
}

WatchdogAction watchdog_step(SessionWatchdog& watchdog, WatchdogTickAt input) {
  if (!watchdog.deadline || input.now < *watchdog.deadline) return WatchdogAction::Nothing;
  // Disarmed here so that one expiry is reported once.
  watchdog.deadline.reset();
  return WatchdogAction::Expired;
}

}  // namespace palisor::companion
