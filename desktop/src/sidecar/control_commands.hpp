// The commands that start, stop and restart the inference program by hand, and the steps they
// share with the supervisor. Their work runs on the blocking pool, where it waits for the child; a
// start behind the start in progress waits for its turn holding no thread.
#pragma once

#include "core/app_handle.hpp"
#include "core/command.hpp"
#include "sidecar/sidecar_process_state.hpp"

#include <expected>
#include <string>
#include <vector>

namespace palisor::sidecar {

// {"running": true} or {"running": false}.
OrderedJson sidecar_status_json(bool running);

// Puts {"type":"shutdown"} on the child's line queue when there is one; a failure is ignored.
void send_sidecar_shutdown(SidecarProcessState& state);

// Stop: stop counter +1, state stopped ("Stopping sidecar"), shutdown line, the grace, kill.
void stop_sidecar(SidecarProcessState& state, const AppHandle& app);
// Restart: crash record cleared, state stopped ("Restarting sidecar"), shutdown line, the grace,
// kill, then a start of the runtime that ran (llama.cpp when none); its failure text.
std::expected<void, std::string> restart_sidecar(SidecarProcessState& state, const AppHandle& app);

// start_sidecar, stop_sidecar, restart_sidecar.
std::vector<command::CommandSpec> sidecar_commands();

}  // namespace palisor::sidecar
