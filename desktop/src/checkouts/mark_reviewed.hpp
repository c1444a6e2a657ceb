// Marking the observations checked out to the phone as reviewed once the session they were
// returned as is gone. Runs on the caller's connection (its lock held by the caller), inside the
// caller's transaction when there is one, so it commits or rolls back with it.
#pragma once

#include "db/connection.hpp"
#include "db/sql_error.hpp"

#include <cstdint>
#include <expected>
#include <string_view>

namespace palisor::checkouts {

// Stamps `reviewed_at` with the current time on every checked-out observation returned as the
// session `session_id` (an earlier stamp is overwritten; other sessions' rows are untouched).
// Answers the number of rows changed, or the database failure unchanged. Opens no transaction.
std::expected<std::int64_t, db::SqlError> mark_checkouts_reviewed(db::Connection& connection,
                                                                  std::string_view session_id);

}  // namespace palisor::checkouts
