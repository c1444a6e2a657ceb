// The orchestration module's commands for the program's command table: infer_function_cmd, run
// at once on the main thread.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace palisor::orchestration {

std::vector<command::CommandSpec> orchestration_commands();

}  // namespace palisor::orchestration
