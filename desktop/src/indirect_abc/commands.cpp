/*
 * Joins the session commands and the entry commands into one list, sessions first, moving the
 * entry specs out of their temporary vector.
 */
#include "indirect_abc/commands.hpp"

#include "indirect_abc/entry_commands.hpp"
#include "indirect_abc/session_commands.hpp"

#include <utility>

namespace palisor::indirect_abc {

std::vector<command::CommandSpec> indirect_abc_commands() {
  std::vector<command::CommandSpec> commands = indirect_abc_session_commands();
  for (auto& entry : indirect_abc_entry_commands()) commands.push_back(std::move(entry));
  return commands;
}

}  // namespace palisor::indirect_abc
