// The recovery window: opened instead of the main window when a launch cannot reach a usable
// database, with RecoveryState registered for its commands, and the guard those commands run
// first. open_recovery_window runs on the main thread during start-up; the guard on any thread.
#pragma once

#include "core/app_handle.hpp"
#include "db/state.hpp"
#include "platform/shell/shell_port.hpp"
#include "startup/startup_failure.hpp"
#include "startup/startup_ports.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::startup {

inline constexpr std::string_view kRecoveryWindowLabel = "recovery";

// The recovery window: "recovery", page "recovery.html", title "Palisor", 560 by 440, not resizable.
shell::WindowSpec recovery_window_spec();

// The failure as one line for standard error: "[palisor] {title}: {message}", line breaks of the
// message turned into spaces.
std::string startup_failure_line(const StartupFailure& failure);

// Logs the failure, writes startup_failure_line to standard error (a program started without its
// window learns why only there), registers RecoveryState (an earlier one stays) and opens the
// recovery window with its close guard (no close while a restore runs); answers the shell's error
// when the window cannot be built. `ports` let a restore from the window open the database
// afterwards.
std::expected<void, std::string> open_recovery_window(const AppHandle& app, const std::filesystem::path& data_dir,
                                                      StartupFailure failure, db::InstanceLockHandle instance_lock,
                                                      std::optional<StartupPorts> ports = std::nullopt);

// Passes a command from the recovery window while no database is open; refuses with the text of
// the reason otherwise.
std::expected<void, std::string> require_recovery_window(const AppHandle& app, std::string_view window_label);

}  // namespace palisor::startup
