#include "app/command_reference.hpp"

#include <fmt/format.h>

#include <string_view>

namespace palisor {

namespace {

std::string_view mode_text(command::Mode mode) {
  switch (mode) {
    case command::Mode::AtOnce: return "at once, on the thread that received the call";
    case command::Mode::Task: return "as a task on the runtime's workers";
    case command::Mode::TaskBlocking: return "as a task on the runtime's blocking pool";
  }
  return "at once, on the thread that received the call";
}

constexpr std::string_view kPreamble = R"(# Commands

This file is generated from the program's command table by `palisor_command_reference`
(tools/command_reference.cpp), which every build runs into build/<preset>/docs/commands.md; after a
change to the table, copy that file here. Do not edit it by hand: a test fails when it and the
table differ.

How a call is sent and answered is docs/headless-protocol.md. Each command below lists its
arguments in the order they are read: the member of the call's `args` object (its key), the kind of
JSON value it takes, and whether it is required. A required argument that is missing, or any
argument of the wrong kind, fails the call with the dispatcher's error text (for example
"invalid args `id` for command `get_session`: command get_session missing required key id") and
the command does not run; the first argument that fails is the one reported. An optional argument
may be left out or sent as null. Members that no argument reads are ignored.

"Takes" names what a command reads without a key: a state object (`DbState` exists only while the
database is open, `RecoveryState` only in the recovery window; a missing one answers "state `…` is
not managed for command `…`"), the calling window's label, or the whole request.

Kinds: text (a JSON string); boolean (true or false); integer (a number without fraction that
fits the width: i32, u32, i64, u64); number (any JSON number); list of texts (an array of
strings); JSON value (any value); record (an object with the fields its command reads).

)";

}  // namespace

std::string command_reference_markdown(const CommandTable& table) {
  std::string out(kPreamble);
  for (const command::CommandSpec& spec : table.commands()) {
    out += fmt::format("## `{}`\n\nRuns {}.\n\n", spec.name, mode_text(spec.mode));
    std::string takes;
    bool has_keys = false;
    for (const command::ParameterInfo& parameter : spec.parameters) {
      if (!parameter.key.empty()) {
        if (!has_keys) out += "| argument | kind | required |\n|---|---|---|\n";
        has_keys = true;
        out += fmt::format("| `{}` | {} | {} |\n", parameter.key, parameter.kind, parameter.required ? "yes" : "no");
      } else {
        takes += fmt::format("{}{}", takes.empty() ? "" : ", ", parameter.kind);
      }
    }
    if (!has_keys) out += "No arguments.\n";
    if (!takes.empty()) out += fmt::format("\nTakes: {}.\n", takes);
    out += "\n";
  }
  return out;
}

}  // namespace palisor
