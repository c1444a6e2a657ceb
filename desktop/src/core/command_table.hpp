// CommandTable: every program command the dispatcher routes, looked up by exact name.
// Built once at start-up from the modules' lists (app/program_command_table.hpp); immutable
// afterwards and read from any thread.
#pragma once

#include "core/command.hpp"

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace palisor {

class CommandTable {
 public:
  // Takes the commands; a name declared twice is a programming error (std::logic_error).
  explicit CommandTable(std::vector<command::CommandSpec> commands);

  // The command whose name equals `name` byte for byte, or null.
  const command::CommandSpec* find(std::string_view name) const;

  // Every command, in the order the modules listed them.
  std::span<const command::CommandSpec> commands() const { return commands_; }

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  std::vector<command::CommandSpec> commands_;
  // name -> index into commands_; names are unique.
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> index_;
};

}  // namespace palisor
