// What the program accepts of the command arguments whose values it constrains, for the command
// reference (docs/commands.md): the values of a fixed set, the form of a date, the least length of
// a new passphrase, the keys of a record, which key of a read answers null, and the headers and
// body of a command that reads the whole request. Each text is made
// from the constants the owning module checks with. Pure functions, any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace palisor {

// One argument's text: the command, the argument's key, what it accepts.
struct ArgumentValues {
  std::string command;
  std::string key;
  std::string accepts;
};

// `one of "A", "B", "C"`.
std::string one_of(std::span<const std::string_view> values);

// Every argument of the program's commands whose values the program constrains.
const std::vector<ArgumentValues>& program_argument_values();

// What `key` of `command` accepts, or empty when the program takes any value of its kind.
std::string_view argument_accepts(std::string_view command, std::string_view key);

// What a command that takes the whole request instead of arguments reads of the call (its
// headers and its body, one Markdown list item a line), or empty.
std::string_view request_parts(std::string_view command);

}  // namespace palisor
