#include "app/command_reference.hpp"

#include "app/argument_values.hpp"
#include "core/dispatcher.hpp"
#include "core/value_read.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace palisor {

namespace {

std::string_view mode_text(command::Mode mode) {
  switch (mode) {
    case command::Mode::AtOnce: return "at once, on the thread that received the call";
    case command::Mode::Task: return "as a task on the runtime's workers";
    case command::Mode::TaskBlocking: return "as a task on the runtime's blocking pool";
    case command::Mode::Deferred:
      return "briefly as a task on the runtime's workers, and answers when the work it started completes, "
             "holding no thread meanwhile";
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

"Fails before it runs" lists, for each command, the failures the dispatcher itself answers with
their exact texts, made by the same functions that answer them: each required argument left out,
each path holding U+0000 (checked before any argument is read), each state object that is not
there, and, for a command run as a task, a call that arrives while the program is stopping. An
argument of the wrong kind answers "invalid args `{key}` for command `{command}`: {reason}", the
reason naming what was met and what was expected (for example "invalid type: integer `3`, expected
a string"). A command whose body fails inside the program answers "command {command} failed inside
the program".

Answers: a call that succeeds is answered `ok` with the command's result (null for a command
without one); a call that fails is answered `err` with a JSON text, or with the command's own
error object (the data commands' `{"code": …, "message": …}`). Each command's "Answers" line gives
the form of its result and its "Fails with" line the form of its own failures, both taken from the
types its body answers: null, text, boolean, integer, number, one record or a list of records of
a named type (with the keys of its object where the type lists them), or free JSON where the code
declares no form for the value. The texts of a command's own failures are made inside its body and
are not listed.

Kinds: text (a JSON string); boolean (true or false); integer (a number without fraction that
fits the width: i32, u32, i64, u64); number (any JSON number); list of texts (an array of
strings); JSON value (any value); record (an object with the fields its command reads, whose
keys "What the arguments accept" names).

"What the arguments accept" lists, for the arguments whose values the program constrains, what
it takes: the values of a fixed set (the observation methods that the database's CHECK allows,
for example), the form of a date, the least length of a new passphrase, the keys of a record;
and, for a read that answers null, which value of its key does. An argument not listed there
takes any value of its kind.

)";

// The failures the dispatcher answers for this command without running its body, in the order it
// checks them: a task refused by the stopping runtime, paths, then each parameter in reading order.
std::string dispatcher_failures(const command::CommandSpec& spec) {
  std::string lines;
  auto line = [&](std::string_view when, const std::string& text) {
    lines += fmt::format("- {}: \"{}\"\n", when, text);
  };
  if (spec.mode != command::Mode::AtOnce) line("the program is stopping", stopping_command_text(spec.name));
  if (spec.answers_later) {
    line("its work ends without answering", command::unanswered_command_text(spec.name));
  }
  for (const command::ParameterInfo& parameter : spec.parameters) {
    if (parameter.path) {
      line(fmt::format("`{}` holds U+0000", parameter.key),
           command::errors::invalid_args(spec.name, parameter.key, value_read::kNulInPath));
    }
  }
  for (const command::ParameterInfo& parameter : spec.parameters) {
    if (!parameter.state.empty()) {
      line(fmt::format("no {}", parameter.state), command::errors::state_missing(parameter.state, spec.name));
    } else if (!parameter.key.empty() && parameter.required) {
      line(fmt::format("`{}` left out", parameter.key), command::errors::missing_key(spec.name, parameter.key));
    }
  }
  if (lines.empty()) return "";
  return "\nFails before it runs:\n\n" + lines;
}

// The reference's lines are folded at a space before kReferenceLineLimit characters, so that the
// page scans in an editor; Markdown joins a folded line again. A list item's continuation is
// indented under its text; a fold never puts a word that would open a list, a heading or a quote
// at the start of a line; a table row and a word longer than the limit stay whole.
constexpr std::size_t kReferenceLineLimit = 104;

bool opens_a_block(std::string_view word) {
  if (word.empty()) return false;
  if (word == "-" || word == "*" || word == "+" || word.front() == '#' || word.front() == '>' ||
      word.front() == '|') {
    return true;
  }
  const std::size_t digits = word.find_first_not_of("0123456789");
  return digits > 0 && digits != std::string_view::npos && (word[digits] == '.' || word[digits] == ')');
}

std::size_t reference_characters(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

void fold_reference_line(std::string_view line, std::string& out) {
  if (reference_characters(line) <= kReferenceLineLimit || line.starts_with("|")) {
    out.append(line).push_back('\n');
    return;
  }
  const std::size_t text_start = std::min(line.find_first_not_of(' '), line.size());
  const std::string lead(line.substr(0, text_start));
  const std::string indent = lead + (line.substr(text_start).starts_with("- ") ? "  " : "");
  std::string current = lead;
  bool has_word = false;
  std::size_t start = text_start;
  while (start < line.size()) {
    std::size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    const std::string_view word = line.substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;
    const bool fits = reference_characters(current) + 1 + reference_characters(word) <= kReferenceLineLimit;
    if (has_word && !fits && !opens_a_block(word)) {
      out.append(current).push_back('\n');
      current = indent;
    } else if (has_word) {
      current.push_back(' ');
    }
    current.append(word);
    has_word = true;
  }
  out.append(current).push_back('\n');
}

}  // namespace

std::string folded_reference_page(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    fold_reference_line(text.substr(start, end - start), out);
    start = end + 1;
  }
  if (!text.ends_with('\n') && !out.empty()) out.pop_back();
  return out;
}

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
    if (const std::string_view request = request_parts(spec.name); !has_keys && !request.empty()) {
      out += fmt::format("No arguments; the call carries instead:\n\n{}", request);
    } else if (!has_keys) {
      out += "No arguments.\n";
    }
    std::string accepts;
    for (const command::ParameterInfo& parameter : spec.parameters) {
      if (parameter.key.empty()) continue;
      const std::string_view values = argument_accepts(spec.name, parameter.key);
      if (!values.empty()) accepts += fmt::format("- `{}`: {}.\n", parameter.key, values);
    }
    if (!accepts.empty()) out += "\nWhat the arguments accept:\n\n" + accepts;
    if (!takes.empty()) out += fmt::format("\nTakes: {}.\n", takes);
    if (spec.answer) out += fmt::format("\nAnswers: {}.\n\nFails with: {}.\n", spec.answer->result, spec.answer->failure);
    out += dispatcher_failures(spec);
    out += "\n";
  }
  return out;
}

}  // namespace palisor
