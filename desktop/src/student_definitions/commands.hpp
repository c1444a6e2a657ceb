// The definition and ABC tag-set commands of the web front end: get_student_definitions,
// set_student_definition, delete_student_definitions, get_student_abc_tags, set_student_abc_tags
// and delete_student_abc_tags. Each runs at once on the dispatcher's thread, takes an optional
// `isDemo` (absent or null: the main database) and answers every failure with a plain message text.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace palisor::student_definitions {

// The six commands, for the program's command table.
std::vector<command::CommandSpec> student_definition_commands();

}  // namespace palisor::student_definitions
