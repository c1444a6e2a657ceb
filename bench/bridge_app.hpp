// A program holding only the companion bridge's state, for benchmarks of the helper's output side:
// the manual clock, a runtime of one worker and one blocking thread, the registry managing a
// BleBridgeState, and a shell that draws nothing. The benchmark shuts the runtime down when done.
#pragma once

#include "companion/ble_bridge_state.hpp"
#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "null_shell.hpp"
#include "platform/clock/manual_clock.hpp"

#include <memory>

namespace palisor::bench {

struct BridgeApp {
  clock::ManualClock clock;
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(clock, RuntimeOptions{1, 1});
  std::shared_ptr<StateRegistry> registry = std::make_shared<StateRegistry>();
  std::shared_ptr<BleBridgeState> bridge = std::make_shared<BleBridgeState>();
  AppHandle app{registry, std::make_shared<NullShell>(), runtime, std::make_shared<const config::AppContext>()};

  BridgeApp() { registry->manage(bridge); }
};

}  // namespace palisor::bench
