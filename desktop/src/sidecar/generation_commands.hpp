// The commands of generation: generate, generate_stream, count_tokens and cancel_generation.
// The first three run on the blocking pool, since each talks with the inference program until it
// answers; cancel_generation answers later, when the generation it stops has ended.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace palisor::sidecar {

std::vector<command::CommandSpec> generation_commands();

}  // namespace palisor::sidecar
