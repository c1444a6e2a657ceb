// PlannedObservation: one entry of the observation calendar as the web front end sees it, its
// JSON writer and reader, and its mapping from a `planned_observations` row. Plain values and
// pure functions, safe from any thread.
#pragma once

#include "core/command.hpp"
#include "core/json.hpp"
#include "db/sql_error.hpp"
#include "db/statements.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace palisor::planned_observations {

// The eighteen fields in their declared order (the order of the mapped columns, of the array form
// and of the missing-key checks). Texts are kept exactly as given.
struct PlannedObservation {
  std::string id;
  std::string student_id;
  std::string student_name;  // the student's name when the plan was written
  std::string method;
  std::optional<std::string> activity;
  std::optional<std::int64_t> target_minutes;
  std::optional<std::string> time_of_day;
  std::optional<std::string> time_end;
  std::optional<std::string> days_of_week;
  std::optional<std::string> scheduled_date;
  std::optional<std::string> rationale;
  std::int64_t sort_order = 0;
  std::string status;
  std::optional<std::string> completed_session_id;
  std::optional<std::string> calendar_event_id;
  std::optional<std::string> deadline_date;
  std::string created_at;
  std::string updated_at;
};

// The columns the row mapping reads, in the declared order, for "SELECT {} FROM …".
inline constexpr std::string_view kPlannedObservationColumns =
    "id, student_id, student_name, method, activity, target_minutes, time_of_day, time_end, days_of_week, "
    "scheduled_date, rationale, sort_order, status, completed_session_id, calendar_event_id, deadline_date, "
    "created_at, updated_at";

// The record of the current row of a query selecting kPlannedObservationColumns: required texts
// must be TEXT, optional texts NULL or TEXT, target_minutes NULL or INTEGER, sort_order INTEGER
// (NULL reads 0); the first column that does not read fails with its conversion error.
std::expected<PlannedObservation, db::SqlError> planned_observation_from_row(const db::Statement& row);

// All eighteen camelCase keys (absent values as null, the integers as JSON integers); the members
// in byte order of their keys.
Json planned_observation_to_json(const PlannedObservation& plan);

// The record from a JSON object (by exact key, other keys skipped) or an array of the eighteen
// values in declared order; the reader's message ("missing field `sortOrder`", "invalid type: …,
// expected i64", "invalid length 3, expected struct PlannedObservation with 18 elements", …).
std::expected<PlannedObservation, std::string> planned_observation_from_json(const Json& value);

// The keys of its JSON object, for the command reference.
std::vector<std::string> record_fields(std::type_identity<PlannedObservation>);

}  // namespace palisor::planned_observations

namespace palisor {
// The `observation` argument of import_planned_observation, read by planned_observation_from_json.
template <>
std::expected<planned_observations::PlannedObservation, std::string>
read_record<planned_observations::PlannedObservation>(Json&& value);
}  // namespace palisor
