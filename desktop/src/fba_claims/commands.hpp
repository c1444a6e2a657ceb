// The FBA claim commands of the web front end: get_student_fba_claims and set_student_fba_claim.
// Each runs at once on the dispatcher's thread, takes an optional `isDemo` (absent or null: the
// main database) and answers every failure with a plain message text.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace palisor::fba_claims {

// The two commands, for the program's command table.
std::vector<command::CommandSpec> fba_claim_commands();

}  // namespace palisor::fba_claims
