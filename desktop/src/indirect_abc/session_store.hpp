// The statements on `indirect_abc_sessions`: create (an existing id changes nothing), update of
// every column but id (moving the session's entries along when its student changes), one session
// by id, a student's sessions newest first, and deletion (the entries go by the cascade).
// Statements are prepared afresh for each call and every value is bound as a parameter. The
// caller holds the connection (its lock in DbState); one thread at a time.
#pragma once

#include "db/connection.hpp"
#include "db/sql_error.hpp"
#include "indirect_abc/session_record.hpp"

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

namespace palisor::indirect_abc {

// INSERT … ON CONFLICT(id) DO NOTHING; an unknown student fails with the foreign-key message.
std::expected<void, db::SqlError> insert_indirect_abc_session(db::Connection& connection,
                                                              const IndirectAbcSession& session);

// Overwrites every column but id of the session with that id (none: nothing changes). When the
// stored student differs from the record's, the session's entries that carried the old student
// move to the new one in the same transaction, so the old student stays deletable; any failure
// leaves both tables as they were.
std::expected<void, db::SqlError> update_indirect_abc_session(db::Connection& connection,
                                                              const IndirectAbcSession& session);

// The session with that id; none when no row has it.
std::expected<std::optional<IndirectAbcSession>, db::SqlError> query_indirect_abc_session(db::Connection& connection,
                                                                                         std::string_view id);

// The student's sessions, greatest entered_at text first; the first row that does not map fails
// the whole list.
std::expected<std::vector<IndirectAbcSession>, db::SqlError> list_indirect_abc_sessions_for_student(
    db::Connection& connection, std::string_view student_id);

// Deletes the session and, by the cascade, its entries (no row is no failure).
std::expected<void, db::SqlError> delete_indirect_abc_session(db::Connection& connection, std::string_view id);

}  // namespace palisor::indirect_abc
