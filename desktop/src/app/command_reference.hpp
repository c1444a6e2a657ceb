// The command reference (docs/commands.md) as Markdown, made from the program's command table:
// each command's name, how it runs and its parameters in reading order (key, kind, whether it is
// required; the state objects and other values it takes without a key), the forms of its answer
// and of its own failures, and the failures the dispatcher answers before it runs. Pure function,
// any thread.
#pragma once

#include "core/command_table.hpp"

#include <string>

namespace palisor {

// The whole document for `table`, commands in table order.
std::string command_reference_markdown(const CommandTable& table);

}  // namespace palisor
