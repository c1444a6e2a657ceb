#include "sidecar/control_commands.hpp"

#include "sidecar/sidecar_state.hpp"
#include "sidecar/sidecar_supervisor.hpp"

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
  if (state.process.stdin) (void)state.process.stdin->send(sidecar_request_line(ShutdownRequest{}));
}

namespace {

// The shutdown line, the fixed grace (held without a lock), then the kill.
void shut_down_child(SidecarProcessState& state, const AppHandle& app) {
  send_sidecar_shutdown(state);
  app.runtime().clock().sleep_for(state.settings.stop_grace);
  kill_sidecar(state, &app.runtime());
}

}  // namespace

void stop_sidecar(SidecarProcessState& state, const AppHandle& app) {
  state.stop_epoch.fetch_add(1);
  set_sidecar_state(state, app, SidecarRunState::Stopped, "Stopping sidecar", true);
  shut_down_child(state, app);
}

std::expected<void, std::string> restart_sidecar(SidecarProcessState& state, const AppHandle& app) {
  {
    std::lock_guard lock(state.crash_mutex);
    state.crash_history = CrashRecord{};
  }
  SidecarRuntime runtime = SidecarRuntime::LlamaCpp;
  {
    std::lock_guard lock(state.process_mutex);
    if (state.process.runtime == SidecarRuntime::Mlx) runtime = SidecarRuntime::Mlx;
  }
  set_sidecar_state(state, app, SidecarRunState::Stopped, "Restarting sidecar", true);
  shut_down_child(state, app);
  return start_inference_sidecar(app, runtime);
}

std::vector<CommandSpec> sidecar_commands() {
  std::vector<CommandSpec> list;
  list.push_back(make_command(
      "start_sidecar", Mode::TaskBlocking,
      [](AppHandle& app) -> TextOutcome<OrderedJson> {
        auto started = start_inference_sidecar(app, SidecarRuntime::LlamaCpp);
        if (!started) return error_text(std::move(started.error()));
        return sidecar_status_json(true);
      },
      App{}));
  list.push_back(make_command(
      "stop_sidecar", Mode::TaskBlocking,
      [](std::shared_ptr<SidecarProcessState> state, AppHandle& app) -> SureOutcome<void> {
        stop_sidecar(*state, app);
        return {};
      },
      State<SidecarProcessState>{}, App{}));
  list.push_back(make_command(
      "restart_sidecar", Mode::TaskBlocking,
      [](std::shared_ptr<SidecarProcessState> state, AppHandle& app) -> TextOutcome<OrderedJson> {
        auto started = restart_sidecar(*state, app);
        if (!started) return error_text(std::move(started.error()));
        return sidecar_status_json(true);
      },
      State<SidecarProcessState>{}, App{}));
  return list;
}

}  // namespace palisor::sidecar
