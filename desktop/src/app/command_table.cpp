// The one place where the modules' command lists are gathered into the program's table.
#include "app/command_table.hpp"

#include "app/log_commands.hpp"
#include "app/system_info.hpp"
#include "db/data_commands.hpp"
#include "db/settings_commands.hpp"
#include "launch_gate/commands.hpp"
#include "prompts/commands.hpp"
#include "serving_request/commands.hpp"
#include "startup/commands.hpp"

#include <stdexcept>

namespace palisor {

// Gathers the modules' command lists into one vector and builds from it a table that finds a
// command by its name. The constructor takes the vector over first and then maps each name to its
// position there. A name that occurs twice throws std::logic_error, so no table with an ambiguous
// command comes into being.
CommandTable::CommandTable(std::vector<command::CommandSpec> commands) : commands_(std::move(commands)) {
  index_.reserve(commands_.size());
  for (std::size_t i = 0; i < commands_.size(); ++i) {
    if (!index_.emplace(commands_[i].name, i).second) {
      throw std::logic_error("command declared twice: " + commands_[i].name);
    }
  }
}

// An unknown name gives nullptr, so callers must check; a found pointer leads into the table's own
// vector and must not outlive it.
const command::CommandSpec* CommandTable::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &commands_[it->second];
}

CommandTable program_command_table() {
  std::vector<command::CommandSpec> all;
  auto add = [&all](std::vector<command::CommandSpec> list) {
    for (auto& entry : list) all.push_back(std::move(entry));
  };
  add(serving_request_commands());
  add(db::settings_commands());
  add(startup::startup_commands());
  add(db::data_commands());
  add(log_commands());
  add(system_info_commands());
  add(launch_gate::launch_gate_commands());
  add(prompts::prompts_commands());
  return CommandTable(std::move(all));
}

}  // namespace palisor
