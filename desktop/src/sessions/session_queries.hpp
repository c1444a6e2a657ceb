// The session reads: one session by id, every session and one student's sessions, each filtered
// by archive state and newest date first. Each selects its connection by `is_demo`, holds it for
// the one statement (prepared afresh, finalized before the answer) and answers JSON objects of
// session_to_json (a list written as text row by row), or the DbCommandError of the first failure
// (never a partial list).
// Any thread; the connection's lock serialises them with other data commands.
#pragma once

#include "core/json.hpp"
#include "core/json_text.hpp"
#include "db/command_error.hpp"
#include "db/state.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace palisor::sessions {

// "WHERE archived_at IS NOT NULL" (archived only, tested first), "" (archived included) or
// "WHERE archived_at IS NULL".
std::string session_archive_filter(bool include_archived, bool archived_only);

// The session's object, or JSON null when no session has that id (archived ones included).
std::expected<OrderedJson, db::DbCommandError> get_session(db::DbState& state, std::string_view id, bool is_demo);

// Every session that passes the archive filter, as an array in descending `date` text order.
std::expected<WrittenJson, db::DbCommandError> query_sessions(db::DbState& state, bool include_archived, bool archived_only,
                                                       bool is_demo);

// The same for the sessions whose student_id equals `student_id` byte for byte.
std::expected<WrittenJson, db::DbCommandError> query_sessions_for_student(db::DbState& state, std::string_view student_id,
                                                                   bool include_archived, bool archived_only,
                                                                   bool is_demo);

}  // namespace palisor::sessions
