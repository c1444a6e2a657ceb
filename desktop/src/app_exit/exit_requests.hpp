// The page's side of ending the program: an exit request forwarded to the page as the event
// "app-exit-requested", the page's acknowledgement, and the watchdog that ends the program when
// no acknowledgement came within 3 s. forward_exit_request and ack_exit_request run on the main
// thread; the watchdog is a timer of the runtime's clock, whose timers run on a thread of their
// own, so it ends the program whatever the runtime's pools hold.
#pragma once

#include "app_exit/exit_flags.hpp"
#include "core/app_handle.hpp"

#include <chrono>
#include <cstdint>
#include <string_view>

namespace palisor::app_exit {

inline constexpr std::string_view kLogTarget = "palisor_lib::app_exit";
inline constexpr std::string_view kExitRequestedEvent = "app-exit-requested";
inline constexpr auto kExitWatchdogDelay = std::chrono::seconds(3);

// Without DbState (only the recovery window exists) asks the shell to exit with code 0 and sends
// nothing; otherwise takes the next sequence number, emits the event (a failure is logged) and
// starts the watchdog for that number.
void forward_exit_request(const AppHandle& app, ExitFlags& flags = process_exit_flags());

// After 3 s of the runtime's clock: unless a request of `sequence` or later was acknowledged,
// logs the Warn record and asks the shell to exit with code 0.
void exit_watchdog(const AppHandle& app, std::uint64_t sequence, ExitFlags& flags = process_exit_flags());

// Raises the acknowledged value to the latest request's number (an atomic maximum).
void ack_exit_request(ExitFlags& flags = process_exit_flags());

}  // namespace palisor::app_exit
