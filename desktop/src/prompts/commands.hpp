// The checking and analysis commands of the prompts module (validate_claims, validate_prose,
// analyze_cross_session_evidence, compute_summary_params_cmd), run at once on the main thread.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace palisor::prompts {

// The module's commands for the program's command table.
std::vector<command::CommandSpec> prompts_commands();

}  // namespace palisor::prompts
