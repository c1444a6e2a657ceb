// Reading `sessions` rows into Session records: the fixed column list every session query
// selects, the mapping of one row by column position, and the one-row query of get_session.
// Runs on the thread that holds the statement's connection; keeps no state.
#pragma once

#include "db/sql_error.hpp"
#include "db/statements.hpp"
#include "sessions/session.hpp"

#include <expected>
#include <optional>
#include <string_view>

namespace palisor::sessions {

// The 56 columns in the order the mapping reads them by position (not the record's order).
inline constexpr std::string_view kSessionColumns =
    "id, student_id, student_name, date, method, behaviors, duration, interval_count, data, phase, context, "
    "session_notes, created_at, updated_at, archived_at, log_entries, abc_entries, narrative_entries, "
    "duration_entries, latency_entries, summary_data, activity_log, ai_summary, function_analysis, "
    "contextualized_analysis, session_digest, hashtag_events, peer_enabled, peer_every_n, write_up_draft, "
    "write_up_plain_text, write_up_template_id, write_up_updated_at, write_up_status, interval_sec, "
    "ai_validation_state, source, session_digest_key, peer_data, frequency_events, abc_tags, activity_set, "
    "session_code, observation_duration, write_up_title, prompt_each_interval, date_only, ai_summary_model, "
    "latency_stimulus, pauses, session_kind, teacher, ai_summary_source_hash, raster_view_mode, "
    "duration_view_mode, refinement_pending";

// The record of the statement's current row, which selects kSessionColumns. The first column
// that does not read (a storage class its kind does not take, text that is not UTF-8, a missing
// position) is the error; damaged JSON is never one (logged, read as null).
std::expected<Session, db::SqlError> session_from_row(const db::Statement& row);

// Binds `id` to the statement's single parameter and steps once: true when a row is ready.
// A statement with another number of parameters fails with "Wrong number of parameters passed
// to query. Got 1, needed {n}" (nothing is bound when it has none).
std::expected<bool, db::SqlError> bind_id_and_step(db::Statement& statement, std::string_view id);

// The session of the first row of the one-session query for `id`; none when it yields no row.
// Further rows are not read.
std::expected<std::optional<Session>, db::SqlError> query_session_row(db::Statement& statement, std::string_view id);

}  // namespace palisor::sessions
