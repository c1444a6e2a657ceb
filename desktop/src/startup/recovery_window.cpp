/*
 * Turns a failed start into a small window from which the user can restore a backup, and guards
 * the commands of that window. The failure is logged and written to stderr before it is moved into
 * the RecoveryState. That state is registered before the window is created, because the window's
 * commands look it up.
 */
#include "startup/recovery_window.hpp"

#include "core/io_ports.hpp"
#include "core/logging.hpp"
#include "startup/recovery_state.hpp"
#include "webview_settings/webview_settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace palisor::startup {

shell::WindowSpec recovery_window_spec() {
  shell::WindowSpec window;
  window.label = std::string(kRecoveryWindowLabel);
  window.page = "recovery.html";
  window.title = "Palisor";
  window.width = 560;
  window.height = 440;
  window.resizable = false;
  window.centered = true;
  return window;
}

std::string startup_failure_line(const StartupFailure& failure) {
  std::string line = fmt::format("[palisor] {}: {}", startup_failure_title(failure), startup_failure_message(failure));
  // Keeps the failure on one stderr line; a carriage return and line feed pair becomes two spaces.
  std::replace_if(line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return line;
}

std::expected<void, std::string> open_recovery_window(const AppHandle& app, const std::filesystem::path& data_dir,
                                                      StartupFailure failure, db::InstanceLockHandle instance_lock,
                                                      std::optional<StartupPorts> ports) {
  logging::error("palisor_lib::startup", "startup failed ({}): {}", startup_failure_code(failure),
                 startup_failure_message(failure));
  write_stderr_line(startup_failure_line(failure));
  app.state().manage(std::make_shared<RecoveryState>(data_dir, std::move(failure), std::move(instance_lock), std::move(ports)));
  const shell::WindowSpec window = recovery_window_spec();
  // If no window can be created, the caller gets the error, and the state registered above stays
  // registered.
  if (auto created = app.shell().create_window(window); !created) return created;
  // The recovery window's web view gets the settings and no permission handling.
  if (app.shell().shows_webviews()) apply_webview_settings(app.shell(), window.label);
  // The user's close is prevented while a restore from the window runs. The guard holds the state
  // weakly: the shell outlives neither the registry nor the state.
  std::weak_ptr<RecoveryState> state = app.state().get<RecoveryState>();
  app.shell().on_close_requested(window.label, [state] {
    const auto held = state.lock();
    // True lets the window close. A state that no longer exists has no restore to protect.
    return held == nullptr || !held->restore_running.load();
  });
  return {};
}

std::expected<void, std::string> require_recovery_window(const AppHandle& app, std::string_view window_label) {
  if (window_label != kRecoveryWindowLabel) {
    return std::unexpected(std::string("Recovery commands are only available to the recovery window."));
  }
  // A registered DbState means that a database is open, and a restore must not replace the file
  // beneath it.
  if (app.state().has<db::DbState>()) {
    return std::unexpected(std::string("Palisor is already running with a database open."));
  }
  return {};
}

}  // namespace palisor::startup
