// The program's whole command table, gathered from the command lists of every module that has
// command bodies. The composition root is the only place that names every area.
#pragma once

#include "core/command_table.hpp"

namespace palisor {

// Every command of the program, in the order the modules list them.
CommandTable program_command_table();

}  // namespace palisor
