#include "companion/bridge_start.hpp"

namespace palisor::companion {

void start_companion_bridge(const AppHandle&) {
  // The companion bridge is not built yet: BleBridgeState has no command channel to fill and no
  // bridge task exists to start.
}

}  // namespace palisor::companion
