// The start of the companion bridge at the end of a successful start-up. Called once by
// finish_setup on the main thread; the bridge task it starts runs on the shared runtime.
#pragma once

#include "core/app_handle.hpp"

namespace palisor::companion {

// Gives BleBridgeState a new command channel and starts the bridge task with the application
// handle. The bridge (its channel, supervisor and task) is not part of this build yet, so there is
// nothing to start: this is the place finish_setup calls, where the bridge will join.
void start_companion_bridge(const AppHandle& app);

}  // namespace palisor::companion
