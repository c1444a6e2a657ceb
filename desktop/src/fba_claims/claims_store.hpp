// The FBA claims of the students: for each student and behaviour name (compared exactly) the
// function the practitioner chose, in `student_fba_claims`. One statement per call, from the
// connection's statement cache, in autocommit mode; failures are the plain texts the claim
// commands answer. Run on the dispatcher's thread; the connection's lock is held until the rows
// are read.
#pragma once

#include "db/state.hpp"

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::fba_claims {

// Behaviour name -> chosen function.
using Claims = std::map<std::string, std::string>;

// Every claim of the student on the database `is_demo` names (empty for an id without claims or
// without a student row); a column that does not read as text fails the whole read.
std::expected<Claims, std::string> select_student_fba_claims(db::DbState& state, std::string_view student_id,
                                                             bool is_demo);

// Sets or replaces the claim with `chosen_function` as received (the empty text included), or
// removes it when there is none (no claim to remove is no failure).
std::expected<void, std::string> upsert_student_fba_claim(db::DbState& state, std::string_view student_id,
                                                          std::string_view behavior_name,
                                                          const std::optional<std::string>& chosen_function,
                                                          bool is_demo);

}  // namespace palisor::fba_claims
