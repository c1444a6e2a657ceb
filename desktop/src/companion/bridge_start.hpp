// The start of the companion bridge at the end of a successful start-up. Called once by
// finish_setup on the main thread; the bridge task it starts runs on the shared runtime.
#pragma once

#include "core/app_handle.hpp"

namespace palisor::companion {

// Gives BleBridgeState a new driver inbox and starts the helper supervisor (idle: the helper
// starts at the first Start).
void start_companion_bridge(const AppHandle& app);

}  // namespace palisor::companion
