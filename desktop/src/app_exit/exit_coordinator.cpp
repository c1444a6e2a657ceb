#include "app_exit/exit_coordinator.hpp"

#include "app_exit/exit_requests.hpp"
#include "companion/ble_bridge_state.hpp"
#include "core/logging.hpp"
#include "sidecar/sidecar_state.hpp"
#include "startup/recovery_state.hpp"
#include "voice/dictation_sweep.hpp"

#include <mutex>

namespace palisor::app_exit {

ExitEnd exit_coordinator(const AppHandle& app, bool restart, bool install, ExitFlags& flags) {
  (void)app;
  if (flags.exit_in_progress.exchange(true)) {
    logging::info(kLogTarget, "[app_exit] exit already in progress; ignoring a second request");
    return ExitEnd::None;
  }
  // The update download is not part of this build yet: PendingUpdate never holds a downloaded
  // package, so an exit asked with `install` has nothing to install and logs nothing.
  (void)install;
  flags.exit_in_progress.store(false);
  return restart ? ExitEnd::Restart : ExitEnd::Exit;
}

void end_program(const AppHandle& app, ExitEnd end) {
  if (end == ExitEnd::Restart) app.shell().restart();
  if (end == ExitEnd::Exit) app.shell().exit(0);
}

void shutdown_children_at_exit(const AppHandle& app, ExitFlags& flags) {
  if (flags.children_stopped.exchange(true)) return;
  if (auto inference = app.try_state<SidecarProcessState>()) {
    // Stopped first, so that its reader does not take the kill for a crash and no start in
    // progress installs a new child afterwards.
    inference->stop_epoch.fetch_add(1);
    {
      std::lock_guard lock(inference->process_mutex);
      inference->process.run_state = sidecar::SidecarRunState::Stopped;
    }
    sidecar::kill_sidecar(*inference, &app.runtime());
  }
  if (auto bridge = app.try_state<BleBridgeState>()) {
    std::lock_guard lock(bridge->command_channel_mutex);
    if (bridge->post_shutdown) (void)bridge->post_shutdown();
  }
  voice::sweep_dictation_temp_files();
}

bool handle_exit_requested(const AppHandle& app, const shell::ExitRequest& request, ExitFlags& flags) {
  (void)request;
  const auto recovery = app.try_state<startup::RecoveryState>();
  if ((recovery && recovery->restore_running.load()) || flags.exit_in_progress.load()) return false;
  shutdown_children_at_exit(app, flags);
  return true;
}

}  // namespace palisor::app_exit
