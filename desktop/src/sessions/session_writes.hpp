// Writing whole sessions: the insert of create_session (a new row, never touching a stored one),
// the import of a whole record (insert or replace every column), and the changes of a session as
// a whole (delete with its checkout mark, archive, unarchive, re-phase). Each selects its
// connection by `is_demo`, holds it to its end and answers nothing or the DbCommandError of the
// failure; batches run in one transaction that any failure rolls back. Any thread.
#pragma once

#include "core/json.hpp"
#include "db/command_error.hpp"
#include "db/rows.hpp"
#include "db/state.hpp"
#include "sessions/session.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::sessions {

// The 36 values create_session takes; absent means a missing argument or JSON null.
struct NewSession {
  std::string id;
  std::string student_id;
  std::string student_name;
  std::string date;
  std::string method;
  std::optional<Json> behaviors;  // absent: "[]"
  std::optional<std::int64_t> duration;
  std::optional<double> observation_duration;
  std::optional<std::string> session_code;
  std::optional<std::int64_t> interval_count;
  std::optional<Json> data;  // absent: "[]"
  std::optional<std::string> phase;
  std::optional<std::string> context;
  std::optional<std::string> session_notes;
  std::optional<Json> log_entries;
  std::optional<Json> abc_entries;
  std::optional<Json> narrative_entries;
  std::optional<Json> duration_entries;
  std::optional<Json> latency_entries;
  std::optional<Json> summary_data;
  std::optional<Json> activity_log;
  bool peer_enabled = false;
  std::optional<std::int64_t> peer_every_n;
  std::optional<Json> peer_data;
  std::optional<std::int64_t> interval_sec;
  std::optional<std::string> source;
  std::optional<Json> frequency_events;
  std::optional<Json> abc_tags;
  std::optional<Json> activity_set;
  std::optional<bool> prompt_each_interval;
  std::optional<bool> date_only;
  std::optional<std::string> latency_stimulus;
  std::optional<Json> pauses;
  std::optional<std::string> session_kind;
  std::optional<std::string> teacher;
  std::optional<Json> refinement_pending;
};

// Inserts the session with "ON CONFLICT(id) DO NOTHING": a stored session with that id stays as
// it is and the call still succeeds. created_at and updated_at take the database's time.
std::expected<void, db::DbCommandError> insert_session(db::DbState& state, const NewSession& session, bool is_demo);

// The record's 56 (column, value) pairs in declared order, documents as their compact JSON text
// (a JSON null document is NULL).
std::vector<db::ColumnValue> session_column_values(const Session& session);

// Inserts the record, or replaces every column but id (and session_digest_version) of the
// stored session with that id.
std::expected<void, db::DbCommandError> import_session(db::DbState& state, const Session& session, bool is_demo);

// Deletes the session and stamps reviewed_at on the checkouts returned as it, in one transaction.
std::expected<void, db::DbCommandError> delete_session(db::DbState& state, std::string_view id, bool is_demo);

// Sets archived_at (archive) or clears it (unarchive); both set updated_at.
std::expected<void, db::DbCommandError> archive_session(db::DbState& state, std::string_view id, bool is_demo);
std::expected<void, db::DbCommandError> unarchive_session(db::DbState& state, std::string_view id, bool is_demo);

// The filters of a re-phase: a student's sessions whose date (first ten characters) lies in
// [start_date, end_date], optionally only one context, moving only sessions without a phase or
// with `old_phase`. An empty end_date, context or old_phase counts as not given.
struct PhaseChange {
  std::string student_id;
  std::string start_date;
  std::optional<std::string> end_date;
  std::string new_phase;
  std::optional<std::string> old_phase;
  std::optional<std::string> context;
};

// Sets new_phase (and updated_at) on every session that passes the filters, in one statement.
std::expected<void, db::DbCommandError> update_session_phases(db::DbState& state, const PhaseChange& change,
                                                              bool is_demo);

}  // namespace palisor::sessions
