// Interview: one interview held about a student as the web front end sees it (its status, its
// managed audio, its work products), its JSON reader and writer, and its mapping from an
// `interviews` row. Plain values and pure functions, safe from any thread.
#pragma once

#include "core/command.hpp"
#include "core/json.hpp"
#include "db/sql_error.hpp"
#include "db/statements.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace palisor::interviews {

// The log target of the interview code.
inline constexpr std::string_view kInterviewsLogTarget = "palisor_lib::db::interviews";

// The fifteen fields in their declared order (the order of the mapped columns, of the array form,
// of the missing-key checks and of the written members). Texts are kept exactly as given; the
// JSON-valued fields hold parsed documents whose inner shape only the front end knows.
struct Interview {
  std::string id;
  std::string student_id;
  std::string created_at;
  std::string status;
  std::optional<std::string> audio_path;
  std::optional<std::string> error;
  std::optional<Json> segments;
  std::optional<Json> speaker_roles;
  std::optional<Json> evidence;
  std::optional<Json> chunk_extractions;
  std::optional<std::string> prose_raw;  // plain text, not a JSON document
  std::optional<Json> document;
  std::optional<Json> direction;
  std::optional<Json> review_overrides;
  std::optional<Json> analysis_state;
  bool operator==(const Interview&) const = default;
};

// The columns every interview read selects, in the declared order, for "SELECT {} FROM interviews …".
inline constexpr std::string_view INTERVIEW_COLUMNS =
    "id, student_id, created_at, status, audio_path, error, segments, speaker_roles, evidence, "
    "chunk_extractions, prose_raw, document, direction, review_overrides, analysis_state";

// The record of the current row of a query selecting INTERVIEW_COLUMNS: the first four columns
// must be TEXT, audio_path, error and prose_raw NULL or TEXT (the first column that does not read
// fails the row); a JSON column that is NULL reads as none, one whose text does not parse reads as
// none and is logged at ERROR ("interviews: corrupt JSON in column \"segments\": …").
std::expected<Interview, db::SqlError> interview_row_to_json(const db::Statement& row);

// The record from a JSON object (exact keys, others skipped, members converted in byte order of
// their keys, then the required keys checked in field order) or an array of all fifteen values in
// field order; the reader's message ("invalid type: null, expected struct Interview", "missing
// field `id`", "invalid length 4, expected struct Interview with 15 elements", …).
std::expected<Interview, std::string> read_interview_json(const Json& value);
std::expected<Interview, std::string> read_interview_json(Json&& value);

// All fifteen members in field order, none as null; nested objects in byte order of their keys.
OrderedJson interview_to_json(const Interview& interview);

// Appends interview_to_json as compact text.
void write_interview_json(const Interview& interview, std::string& out);

// The keys of its JSON object, for the command reference.
std::vector<std::string> record_fields(std::type_identity<Interview>);

}  // namespace palisor::interviews

namespace palisor {
// The `interview` argument of the interview commands, read by read_interview_json.
template <>
std::expected<interviews::Interview, std::string> read_record<interviews::Interview>(Json&& value);
}  // namespace palisor
