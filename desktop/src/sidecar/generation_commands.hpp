// The commands of generation: generate, generate_stream, count_tokens and cancel_generation.
// All run on the blocking pool, since each waits for the inference program.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace palisor::sidecar {

std::vector<command::CommandSpec> generation_commands();

}  // namespace palisor::sidecar
