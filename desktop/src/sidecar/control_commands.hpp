// The commands that start, stop and restart the inference program by hand, and the steps they
// share with the supervisor. Their work runs on the blocking pool, where it waits for the child; a
// start behind the start in progress waits for its turn holding no thread.
#pragma once

#include "core/app_handle.hpp"
#include "core/command.hpp"
#include "sidecar/sidecar_process_state.hpp"
#include "sidecar/sidecar_supervisor.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::sidecar {

// {"running": true} or {"running": false}.
OrderedJson sidecar_status_json(bool running);

// Puts {"type":"shutdown"} on the child's line queue when there is one; a failure is ignored.
void send_sidecar_shutdown(SidecarProcessState& state);

// Stop: stop counter +1, state stopped ("Stopping sidecar"), shutdown line, the grace, kill.
void stop_sidecar(SidecarProcessState& state, const AppHandle& app);
// Restart: crash record cleared, state stopped ("Restarting sidecar"), shutdown line, the grace,
// kill, then a start of the runtime that ran (llama.cpp when none) in its turn. The stop runs on
// the blocking pool (jobs labelled `label`) and the start as start_inference_sidecar's, `done`
// called with its answer; false (nothing done, `done` dropped) when the pool refuses the work.
bool restart_sidecar(std::shared_ptr<SidecarProcessState> state, const AppHandle& app, StartDone done,
                     std::string label = {});

// The label of a command's pool jobs, as the dispatcher names a command's task: "command {} of
// window {}".
std::string job_label(std::string_view command, const std::string& window);

// start_sidecar, stop_sidecar, restart_sidecar.
std::vector<command::CommandSpec> sidecar_commands();

}  // namespace palisor::sidecar
