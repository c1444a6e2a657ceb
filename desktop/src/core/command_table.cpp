// The command table: the program's commands looked up by exact name.
#include "core/command_table.hpp"

#include <stdexcept>

namespace palisor {

CommandTable::CommandTable(std::vector<command::CommandSpec> commands) : commands_(std::move(commands)) {
  index_.reserve(commands_.size());
  for (std::size_t i = 0; i < commands_.size(); ++i) {
    if (!index_.emplace(commands_[i].name, i).second) {
      throw std::logic_error("command declared twice: " + commands_[i].name);
    }
  }
}

const command::CommandSpec* CommandTable::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &commands_[it->second];
}

}  // namespace palisor
