// The statements on `indirect_abc_entries`: create (no conflict clause: an existing id fails),
// update of every column but id and created_at, one entry by id, the lists of a session (oldest
// incident first) and of a student (newest first), and deletion. The category values must be
// JSON arrays when written. Statements are prepared afresh for each call and every value is bound
// as a parameter; each runs alone, outside any transaction. The caller holds the connection (its
// lock in DbState); one thread at a time.
#pragma once

#include "db/connection.hpp"
#include "db/sql_error.hpp"
#include "indirect_abc/entry_record.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::indirect_abc {

// Inserts the entry; fails with "expected JSON array, got …" (antecedent first) or the engine's
// message (an existing id, an unknown session or student), writing nothing.
std::expected<void, std::string> insert_indirect_abc_entry(db::Connection& connection, const IndirectAbcEntry& entry);

// Rewrites the entry with that id (none: nothing changes); created_at keeps its stored value.
// Failures as for the insert.
std::expected<void, std::string> update_indirect_abc_entry(db::Connection& connection, const IndirectAbcEntry& entry);

// The entry with that id; none when no row has it.
std::expected<std::optional<IndirectAbcEntry>, db::SqlError> query_indirect_abc_entry(db::Connection& connection,
                                                                                     std::string_view id);

// "ORDER BY incident_date ASC, created_at ASC" over the session's entries.
std::expected<std::vector<IndirectAbcEntry>, db::SqlError> list_indirect_abc_entries_for_session(
    db::Connection& connection, std::string_view session_id);

// "ORDER BY incident_date DESC, created_at DESC" over the student's entries.
std::expected<std::vector<IndirectAbcEntry>, db::SqlError> list_indirect_abc_entries_for_student(
    db::Connection& connection, std::string_view student_id);

// Deletes the entry (no row is no failure).
std::expected<void, db::SqlError> delete_indirect_abc_entry(db::Connection& connection, std::string_view id);

}  // namespace palisor::indirect_abc
