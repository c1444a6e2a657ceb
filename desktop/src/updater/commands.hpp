// The update commands: check_for_update_native (answers {"available","body","version"}) and
// download_update (`version`; answers null once the package is verified and parked). Both run on
// the blocking pool while their request is under way.
#pragma once

#include "core/command.hpp"
#include "updater/update_client.hpp"

#include <functional>
#include <vector>

namespace palisor::updater {

// The module's commands; `adjust` (for drivers and tests) changes the settings read from the
// application context before each run.
std::vector<command::CommandSpec> updater_commands(std::function<void(UpdaterSettings&)> adjust = {});

}  // namespace palisor::updater
