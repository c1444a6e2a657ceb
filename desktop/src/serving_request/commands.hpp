// The commands of serving requests: begin_serving_request and end_serving_request. Both run at
// once on the main thread.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace palisor {

// The module's commands for the program's command table.
std::vector<command::CommandSpec> serving_request_commands();

}  // namespace palisor
