// The removal of one student's indirect ABC records, on the connection its caller holds and inside
// whatever transaction the caller has open (on its own, one atomic statement).
#pragma once

#include "db/connection.hpp"
#include "db/sql_error.hpp"

#include <cstdint>
#include <expected>
#include <string_view>

namespace palisor::indirect_abc {

// Deletes the student's indirect ABC sessions; their entries go with them through the cascade of
// `session_id` (whatever the entries' own student_id). Answers how many sessions went, or the
// database failure unchanged.
std::expected<std::int64_t, db::SqlError> delete_indirect_abc_for_student(db::Connection& connection,
                                                                          std::string_view student_id);

}  // namespace palisor::indirect_abc
