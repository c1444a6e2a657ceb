// The command reference (docs/commands.md) as Markdown, made from the program's command table:
// each command's name, how it runs and its parameters in reading order (key, kind, whether it is
// required; the state objects and other values it takes without a key), the forms of its answer
// and of its own failures, and the failures the dispatcher answers before it runs. Pure function,
// any thread.
#pragma once

#include "core/command_table.hpp"

#include <string>
#include <string_view>

namespace palisor {

// The whole document for `table`, commands in table order, each paragraph and list item on one
// line.
std::string command_reference_markdown(const CommandTable& table);

// `markdown` with every line longer than the page's limit folded at a space, as docs/commands.md
// is committed; Markdown reads the folded page as the same document.
std::string folded_reference_page(std::string_view markdown);

}  // namespace palisor
