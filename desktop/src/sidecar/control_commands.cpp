/*
 * Stops and restarts the inference child by hand and offers those steps, with the start, as
 * commands. Stop and restart share one path: the run state becomes Stopped, the shutdown line is
 * queued, the grace passes and the child is killed. A restart clears the crash record and notes
 * the runtime before that path, then hands the runtime to start_inference_sidecar. Starts answer
 * through a callback, so the command's completion travels with the job.
 */
#include "sidecar/control_commands.hpp"

#include "core/dispatcher.hpp"
#include "sidecar/sidecar_state.hpp"
#include "sidecar/sidecar_supervisor.hpp"

#include <fmt/format.h>

namespace palisor::sidecar {

using namespace command;
using models::SidecarRuntime;

OrderedJson sidecar_status_json(bool running) {
  OrderedJson status;
  status["running"] = running;
  return status;
}

void send_sidecar_shutdown(SidecarProcessState& state) {
  std::lock_guard lock(state.process_mutex);
  // The result is dropped because shut_down_child kills after the grace whether or not the line
  // got through.
  if (state.process.stdin) (void)state.process.stdin->send(sidecar_request_line(ShutdownRequest{}));
}

namespace {

// The shutdown line, the fixed grace (held without a lock), then the kill.
void shut_down_child(SidecarProcessState& state, const AppHandle& app) {
  send_sidecar_shutdown(state);
  // Neither skipped when there is no child nor cut short when it exits early, so callers must be
  // on a thread that may block.
  app.runtime().clock().sleep_for(state.settings.stop_grace);
  kill_sidecar(state, &app.runtime());
}

}  // namespace

void stop_sidecar(SidecarProcessState& state, const AppHandle& app) {
  // A restart does not move this counter, since it goes to shut_down_child without passing here.
  state.stop_epoch.fetch_add(1);
  set_sidecar_state(state, app, SidecarRunState::Stopped, "Stopping sidecar", true);
  shut_down_child(state, app);
}

namespace {

// The first part of a restart: crash record cleared, state stopped, the child shut down; answers
// the runtime to start again.
SidecarRuntime stop_for_restart(SidecarProcessState& state, const AppHandle& app) {
  {
    // Each lock has its own scope, so the two mutexes are not held together, nor through the grace
    // below.
    std::lock_guard lock(state.crash_mutex);
    state.crash_history = CrashRecord{};
  }
  SidecarRuntime runtime = SidecarRuntime::LlamaCpp;
  {
    std::lock_guard lock(state.process_mutex);
    // Read before the kill, while the process record still describes the child being replaced; no
    // runtime counts as llama.cpp.
    if (state.process.runtime == SidecarRuntime::Mlx) runtime = SidecarRuntime::Mlx;
  }
  set_sidecar_state(state, app, SidecarRunState::Stopped, "Restarting sidecar", true);
  shut_down_child(state, app);
  return runtime;
}

using Started = Completion<OrderedJson>;

StartDone answer_started(Started done) {
  return [done](std::expected<void, std::string> started) {
    if (!started) return (void)done.answer(std::unexpected(std::move(started.error())));
    done.answer(sidecar_status_json(true));
  };
}

}  // namespace

std::string job_label(std::string_view command, const std::string& window) {
  return fmt::format("command {} of window {}", command, window);
}

bool restart_sidecar(std::shared_ptr<SidecarProcessState> state, const AppHandle& app, StartDone done,
                     std::string label) {
  return app.runtime().spawn_blocking(
      [state = std::move(state), app, done = std::move(done), label]() mutable {
        // The stop is an argument of the start, so the grace and the kill are over before the
        // start is entered.
        start_inference_sidecar(app, stop_for_restart(*state, app), std::move(done), std::move(label));
      },
      label);
}

std::vector<CommandSpec> sidecar_commands() {
  std::vector<CommandSpec> list;
  // A start behind the one in progress waits for it holding no thread.
  list.push_back(make_deferred_command(
      "start_sidecar",
      [](Started done, std::string window, AppHandle& app) {
        // This command starts llama.cpp whatever ran before; a restart is what keeps Mlx.
        start_inference_sidecar(app, SidecarRuntime::LlamaCpp, answer_started(done),
                                job_label("start_sidecar", window));
      },
      CallingWindow{}, App{}));
  list.push_back(make_command(
      "stop_sidecar", Mode::TaskBlocking,
      [](std::shared_ptr<SidecarProcessState> state, AppHandle& app) -> SureOutcome<void> {
        stop_sidecar(*state, app);
        return {};
      },
      State<SidecarProcessState>{}, App{}));
  // The child's shut-down on the blocking pool, then the start in its turn as start_sidecar's.
  list.push_back(make_deferred_command(
      "restart_sidecar",
      [](Started done, std::shared_ptr<SidecarProcessState> state, std::string window, AppHandle& app) {
        // The callback holds a copy of `done`; if the pool refuses the job that copy goes
        // unanswered, and this one reports the failure.
        if (!restart_sidecar(std::move(state), app, answer_started(done), job_label("restart_sidecar", window))) {
          done.answer(std::unexpected(stopping_command_text("restart_sidecar")));
        }
      },
      State<SidecarProcessState>{}, CallingWindow{}, App{}));
  return list;
}

}  // namespace palisor::sidecar
