// Session: one observation session as the front end exchanges it (56 fields under camelCase keys),
// the table of its fields with their columns, and its decoder from a parsed JSON value (the
// `session` argument of import_session). Plain values and pure functions, safe from any thread.
#pragma once

#include "core/command.hpp"
#include "core/json.hpp"
#include "db/rows.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace palisor::sessions {

// The fields in declared order. Optional documents keep "absent" (nullopt) apart from "present
// JSON null": the row mapping makes a damaged stored text a present null; the decoder never does.
struct Session {
  std::string id;
  std::string student_id;
  std::string student_name;
  std::string date;
  std::string method;
  Json behaviors;
  std::optional<std::int64_t> duration;
  std::optional<double> observation_duration;
  std::optional<std::string> session_code;
  std::optional<std::int64_t> interval_count;
  Json data;
  std::optional<std::string> phase;
  std::optional<std::string> context;
  std::optional<std::string> session_notes;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> archived_at;
  std::optional<Json> log_entries;
  std::optional<Json> abc_entries;
  std::optional<Json> narrative_entries;
  std::optional<Json> duration_entries;
  std::optional<Json> latency_entries;
  std::optional<Json> summary_data;
  std::optional<Json> activity_log;
  std::optional<Json> hashtag_events;
  std::optional<std::string> ai_summary;
  std::optional<std::string> function_analysis;
  std::optional<std::string> contextualized_analysis;
  std::optional<std::string> session_digest;
  std::optional<std::string> session_digest_key;
  bool peer_enabled = false;
  std::optional<std::int64_t> peer_every_n;
  std::optional<std::string> write_up_draft;
  std::optional<std::string> write_up_plain_text;
  std::optional<std::string> write_up_template_id;
  std::optional<std::string> write_up_updated_at;
  std::optional<std::string> write_up_status;
  std::optional<std::string> write_up_title;
  std::optional<std::int64_t> interval_sec;
  std::optional<Json> ai_validation_state;
  std::optional<std::string> source;
  std::optional<Json> peer_data;
  std::optional<Json> frequency_events;
  std::optional<Json> abc_tags;
  std::optional<Json> activity_set;
  std::optional<bool> prompt_each_interval;
  std::optional<bool> date_only;
  std::optional<Json> ai_summary_model;
  std::optional<std::string> latency_stimulus;
  std::optional<Json> pauses;
  std::optional<std::string> session_kind;
  std::optional<std::string> teacher;
  std::optional<std::string> ai_summary_source_hash;
  std::optional<std::string> raster_view_mode;
  std::optional<std::string> duration_view_mode;
  std::optional<Json> refinement_pending;
};

// A field's member, by kind: its type says how it is decoded, read from a row, written as JSON
// and bound to its column.
using FieldMember = std::variant<std::string Session::*,                 // text
                                 std::optional<std::string> Session::*,  // optional text
                                 std::optional<std::int64_t> Session::*, // optional integer
                                 std::optional<double> Session::*,       // optional real
                                 bool Session::*,                        // flag
                                 std::optional<bool> Session::*,         // optional flag
                                 Json Session::*,                        // JSON document
                                 std::optional<Json> Session::*>;        // optional JSON document

struct SessionField {
  std::string_view key;     // camelCase member name
  db::ImportColumn column;  // the sessions column it is stored in
  FieldMember member;
  bool required;            // the decoder refuses an object without it
};

inline constexpr std::size_t kSessionFieldCount = 56;

// The 56 fields in declared order (the order of the array form and of the required-field test).
extern const std::array<SessionField, kSessionFieldCount> kSessionFields;

// The keys of a session's JSON object in their written order (session_json), for the command
// reference.
std::vector<std::string> record_fields(std::type_identity<Session>);

// Decodes a record from a JSON object (members by camelCase key, unknown keys skipped) or an
// array of exactly 56 values in declared order. The error is the reader's message ("missing
// field `id`", "invalid length 55, expected struct Session with 56 elements", …).
std::expected<Session, std::string> deserialize_session(const Json& value);

// The same, for a decoder fed member by member: the members of one object in the order given,
// where a key may come twice ("duplicate field `{}`"). deserialize_session uses it.
std::expected<Session, std::string> deserialize_session_members(
    std::span<const std::pair<std::string_view, const Json*>> members);

}  // namespace palisor::sessions

template <>
std::expected<palisor::sessions::Session, std::string> palisor::read_record<palisor::sessions::Session>(
    Json&& value);
