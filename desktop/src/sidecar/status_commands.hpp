// What the front end may read of the inference program without changing it: whether it runs,
// the details of a diagnostics view, and the memory figures of the machine and of the child (the
// last reading kept for 2 s). Each read takes short locks one after another, never two at once.
#pragma once

#include "core/command.hpp"
#include "platform/clock/clock.hpp"
#include "platform/fs/fs_ops.hpp"
#include "sidecar/sidecar_process_state.hpp"

#include <string>
#include <vector>

namespace palisor::sidecar {

inline constexpr clock::Duration kMetricsCacheAge = std::chrono::seconds(2);

// Whether the run state is running.
bool sidecar_running(SidecarProcessState& state);

// The kept standard-error lines as the diagnostics show them: tagged lines only, the profile
// folder as "~", lines still holding an absolute path dropped, cut to 200 characters.
std::vector<std::string> display_stderr_tail(const StderrTail& tail);

// {"state","pid","tokensPerSec","stderrTail","selectedBackend","gpu","device"}.
OrderedJson sidecar_diagnostics_json(SidecarProcessState& state);

// The reading of less than 2 whole seconds ago, else a fresh one (stored with `clock`'s instant).
SystemMetrics sidecar_system_metrics(SidecarProcessState& state, clock::Clock& clock,
                                     fs::FsOps& files = fs::real_fs());
OrderedJson system_metrics_json(const SystemMetrics& metrics);

// sidecar_status, read_sidecar_diagnostics, sidecar_system_metrics.
std::vector<command::CommandSpec> sidecar_status_commands();

}  // namespace palisor::sidecar
