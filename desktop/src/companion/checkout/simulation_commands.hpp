// The two simulation commands of the companion bridge, companion_simulate_checkout_ack and
// companion_simulate_cmd. Every build answers them as a release build does: the arguments are
// read (and their errors answered by the dispatcher), then the command fails with its fixed text.
// Nothing is logged, emitted or sent.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace palisor::companion {

std::vector<command::CommandSpec> simulation_commands();

}  // namespace palisor::companion
