// The statements on the `planned_observations` table: the insertion with the student's next sort
// position, the import of a whole record, the update of chosen fields from the fixed key table,
// deletion and the two lists. Run on the dispatcher's thread; the caller (or the insertion itself)
// holds the connection's lock for the whole of its work. No statement opens a transaction.
#pragma once

#include "core/json.hpp"
#include "db/connection.hpp"
#include "db/sql_error.hpp"
#include "db/state.hpp"
#include "planned_observations/planned_observation.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::planned_observations {

// The fourteen values a new plan is created from; status, completed session and the timestamps
// come from the column defaults.
struct NewPlannedObservation {
  std::string id;
  std::string student_id;
  std::string student_name;
  std::string method;
  std::optional<std::string> activity;
  std::optional<std::int64_t> target_minutes;
  std::optional<std::string> time_of_day;
  std::optional<std::string> time_end;
  std::optional<std::string> days_of_week;
  std::optional<std::string> scheduled_date;
  std::optional<std::string> rationale;
  std::optional<std::int64_t> sort_order;  // none: one past the student's highest (0 for the first)
  std::optional<std::string> calendar_event_id;
  std::optional<std::string> deadline_date;
};

// Inserts the plan on the database `is_demo` names, holding its lock across the sort-position
// query and the INSERT so two insertions never get the same position. Answers the connection's
// refusal or the engine's message; a failure writes nothing.
std::expected<void, std::string> insert_planned_observation(db::DbState& state, bool is_demo,
                                                            const NewPlannedObservation& values);

// Writes all eighteen columns of `plan`: a new row, or every column but id of the row with its id.
std::expected<void, db::SqlError> import_planned_observation(db::Connection& connection,
                                                             const PlannedObservation& plan);

// Sets the columns that the members of `updates` name (the thirteen keys of the key table, matched
// exactly) and updated_at for the row `id`. Values bind as the type they hold (null, text, a
// 64-bit integer; other numbers, booleans, arrays and objects as their JSON text), except that
// targetMinutes and sortOrder take only an integer or null: another value refuses the whole
// update, naming the key, before anything runs. Not an object: "updates must be a JSON object".
std::expected<void, std::string> update_planned_observation(db::Connection& connection, std::string_view id,
                                                            const Json& updates);

// Deletes the row `id` (no row is no failure).
std::expected<void, db::SqlError> delete_planned_observation(db::Connection& connection, std::string_view id);

// The student's plans by sort_order (NULL first), then created_at.
std::expected<std::vector<PlannedObservation>, db::SqlError> list_planned_observations_for_student(
    db::Connection& connection, std::string_view student_id);

// Every plan whose status is not exactly "completed", by student_name, sort_order, created_at.
std::expected<std::vector<PlannedObservation>, db::SqlError> list_planned_observations_all(
    db::Connection& connection);

}  // namespace palisor::planned_observations
