#include "startup/recovery_window.hpp"

#include "core/logging.hpp"
#include "startup/recovery_state.hpp"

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

std::expected<void, std::string> open_recovery_window(const AppHandle& app, const std::filesystem::path& data_dir,
                                                      StartupFailure failure, db::InstanceLockHandle instance_lock,
                                                      std::optional<StartupPorts> ports) {
  logging::error("palisor_lib::startup", "startup failed ({}): {}", startup_failure_code(failure),
                 startup_failure_message(failure));
  app.state().manage(std::make_shared<RecoveryState>(data_dir, std::move(failure), std::move(instance_lock), std::move(ports)));
  return app.shell().create_window(recovery_window_spec());
}

bool exit_allowed_by_recovery(const AppHandle& app) {
  const auto state = app.state().get<RecoveryState>();
  return state == nullptr || !state->restore_running.load();
}

std::expected<void, std::string> require_recovery_window(const AppHandle& app, std::string_view window_label) {
  if (window_label != kRecoveryWindowLabel) {
    return std::unexpected(std::string("Recovery commands are only available to the recovery window."));
  }
  if (app.state().has<db::DbState>()) {
    return std::unexpected(std::string("Palisor is already running with a database open."));
  }
  return {};
}

}  // namespace palisor::startup
