/*
 * Starts the helper supervisor with its default settings.
 */
#include "companion/bridge_start.hpp"

#include "companion/bridge_driver.hpp"

namespace palisor::companion {

void start_companion_bridge(const AppHandle& app) { start_driver_supervisor(app); }

}  // namespace palisor::companion
