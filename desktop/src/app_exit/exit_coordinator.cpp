/*
 * Carries an exit or restart from its request to the shell's end, with the children's shutdown as
 * a part that several paths share. A coordinated exit may first install a downloaded update, which
 * stops the children early, and then asks the shell to end. The shell's own exit request is
 * checked here too and, when allowed, starts the same shutdown. The atomics in ExitFlags let
 * whichever path comes first do each step, so a later path passes over what is already done.
 */
#include "app_exit/exit_coordinator.hpp"

#include "app_exit/ending_copy.hpp"
#include "app_exit/exit_requests.hpp"
#include "companion/bundle_channel.hpp"
#include "companion/ble_bridge_state.hpp"
#include "core/logging.hpp"
#include "sidecar/sidecar_state.hpp"
#include "startup/recovery_state.hpp"
#include "updater/package_install.hpp"
#include "updater/pending_update.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace palisor::app_exit {
namespace {

// The second past the grace is for the supervisor to kill a helper that used all of it and still
// report its own end.
constexpr std::chrono::seconds kBridgeStopBound = companion::kHelperStopGrace + std::chrono::seconds(1);

}  // namespace

void install_pending_update(const AppHandle& app, ExitFlags& flags, const InstallSeams& seams) {
  std::optional<DownloadedUpdate> downloaded;
  // The update is moved out under the lock, so a second call finds none; a failure further down
  // does not put it back.
  if (auto pending = app.try_state<PendingUpdate>()) {
    // A poisoned lock holds nothing that can be trusted: nothing is installed.
    if (auto locked = pending->data.lock()) downloaded = std::exchange((*locked)->downloaded, std::nullopt);
  }
  if (!downloaded) return;
  const std::string version = downloaded->record.version;
  shutdown_children_at_exit(app, flags);
  fs::FsOps& files = seams.files != nullptr ? *seams.files : fs::real_fs();
  std::optional<std::filesystem::path> executable;
  if (seams.executable) {
    executable = seams.executable();
  } else if (auto link = files.read_link("/proc/self/exe")) {
    executable = std::move(*link);
  }
  // A path that could not be read and a path with no known layout end alike: no layout, one error
  // record, and the exit goes on.
  const auto layout = executable ? updater::install_layout_of(*executable, files) : std::nullopt;
  if (!layout) {
    logging::error(kLogTarget, "[app_exit] installing update {} failed: {}", version, updater::kNotSelfUpdating);
    return;
  }
  // Starts as an error because a default-constructed expected would hold an empty path and count
  // as success.
  std::expected<std::filesystem::path, std::string> installed = std::unexpected(std::string("the installation stopped"));
  try {
    // An exception let through here would skip the clearing of exit_in_progress in
    // exit_coordinator and, on the command's detached thread, terminate the process.
    installed = updater::install_package(*layout, downloaded->bytes, version, files);
  } catch (const std::exception& error) {
    installed = std::unexpected(std::string(error.what()));
  }
  if (!installed) {
    logging::error(kLogTarget, "[app_exit] installing update {} failed: {}", version, installed.error());
    return;
  }
  logging::info(kLogTarget, "[app_exit] installed update {}", version);
  std::lock_guard lock(flags.restart_mutex);
  flags.restart_program = std::move(*installed);
}

std::optional<std::filesystem::path> restart_program(ExitFlags& flags) {
  std::lock_guard lock(flags.restart_mutex);
  return flags.restart_program;
}

ExitEnd exit_coordinator(const AppHandle& app, bool restart, bool install, ExitFlags& flags, const InstallSeams& seams) {
  // Test and set are one step, so of two threads that both saw the flag down in coordinate, one
  // goes on and the other gets None.
  if (flags.exit_in_progress.exchange(true)) {
    logging::info(kLogTarget, "[app_exit] exit already in progress; ignoring a second request");
    return ExitEnd::None;
  }
  if (install) install_pending_update(app, flags, seams);
  // Must be down before end_program asks the shell to end, since handle_exit_requested refuses
  // while it is set.
  flags.exit_in_progress.store(false);
  return restart ? ExitEnd::Restart : ExitEnd::Exit;
}

void end_program(const AppHandle& app, ExitEnd end) {
  if (end == ExitEnd::Restart) app.shell().restart();
  if (end == ExitEnd::Exit) app.shell().exit(0);
}

void begin_children_shutdown(const AppHandle& app, ExitFlags& flags) {
  if (flags.children_stopped.exchange(true)) return;
  app.runtime().request_stop();
  if (auto inference = app.try_state<SidecarProcessState>()) {
    // Stopped first, so that its reader does not take the kill for a crash; a start in progress
    // sees the program's stop and installs no new child afterwards.
    {
      std::lock_guard lock(inference->process_mutex);
      inference->process.run_state = sidecar::SidecarRunState::Stopped;
    }
    sidecar::kill_sidecar(*inference, &app.runtime());
  }
  if (auto bridge = app.try_state<BleBridgeState>()) {
    std::optional<Channel<std::monostate>::Receiver> ended;
    {
      std::lock_guard lock(bridge->command_channel_mutex);
      // The receiver is taken only when the request went through; otherwise it stays empty and
      // finish_children_shutdown does not wait for a supervisor that was never told to stop.
      if (bridge->post_shutdown && bridge->post_shutdown()) ended = std::exchange(bridge->supervisor_ended, std::nullopt);
    }
    std::lock_guard lock(flags.bridge_mutex);
    flags.bridge_ended = std::move(ended);
  }
}

bool finish_children_shutdown(const AppHandle& app, clock::Duration limit, ExitFlags& flags) {
  begin_children_shutdown(app, flags);
  if (flags.children_finished.exchange(true)) return true;
  const clock::SteadyTime started = app.runtime().clock().now_steady();
  std::optional<Channel<std::monostate>::Receiver> ended;
  {
    std::lock_guard lock(flags.bridge_mutex);
    ended = std::exchange(flags.bridge_ended, std::nullopt);
  }
  // The supervisor gives its helper kHelperStopGrace to finish a forget before it kills it; the
  // exit waits for that, not for a supervisor that has stopped answering.
  const clock::Duration bound = std::min<clock::Duration>(limit, kBridgeStopBound);
  if (ended && ended->recv(app.runtime().clock(), bound).kind == WaitKind::TimedOut) {
    logging::warn(kLogTarget, "[app_exit] the companion bridge did not stop within {} ms; exiting without it",
                  std::chrono::duration_cast<std::chrono::milliseconds>(bound).count());
  }
  // What the bundle receiver still does gets what is left of the limit.
  const clock::Duration spent = app.runtime().clock().now_steady() - started;
  // The limit covers both waits: with 3 s given and 1 s spent on the bridge, the receiver gets 2
  // s, and an overrun gives it zero, not a negative time.
  const bool receiver_ended =
      companion::stop_bundle_worker(app, std::max<clock::Duration>(clock::Duration::zero(), limit - spent));
  sweep_leftovers_at_end(app);
  return receiver_ended;
}

void shutdown_children_at_exit(const AppHandle& app, ExitFlags& flags) {
  (void)finish_children_shutdown(app, kBridgeStopBound, flags);
}

bool exit_refused_now(const AppHandle& app, ExitFlags& flags) {
  const auto recovery = app.try_state<startup::RecoveryState>();
  return (recovery && recovery->restore_running.load()) || flags.exit_in_progress.load();
}

bool handle_exit_requested(const AppHandle& app, const shell::ExitRequest& request, ExitFlags& flags,
                           const std::function<void()>& on_allowed) {
  (void)request;
  if (exit_refused_now(app, flags)) return false;
  // Runs only once the refusal check has passed; the test is needed because calling an empty
  // std::function throws.
  if (on_allowed) on_allowed();
  begin_children_shutdown(app, flags);
  return true;
}

}  // namespace palisor::app_exit
