// The statements on the `interventions` table: insertion, the update of chosen fields from the
// fixed key table, deletion and the list of one student's interventions. Failures are the plain
// message texts the intervention commands answer. Run on the dispatcher's thread; each holds the
// lock of its connection for the whole of its work.
#pragma once

#include "core/json.hpp"
#include "db/connection.hpp"
#include "db/sql_error.hpp"
#include "db/state.hpp"
#include "interventions/intervention.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::interventions {

// The column values of a new intervention (created_at and updated_at come from the defaults).
struct NewIntervention {
  std::string id;
  std::string student_id;
  std::string phase;
  std::optional<std::string> start_date;
  std::optional<std::string> end_date;
  std::optional<std::string> notes;
  std::optional<std::string> context;
};

// Inserts the row on the database `is_demo` names (absent optional values as NULL); answers the
// connection's refusal or the engine's message (an existing id, an unknown student).
std::expected<void, std::string> insert_intervention(db::DbState& state, const NewIntervention& values,
                                                     bool is_demo);

// Sets the columns that the members of `updates` name (phase, startDate, endDate, notes, context,
// matched exactly; other keys are skipped) and updated_at, for the row `id`. A JSON null binds
// NULL, a string its text, any other value its compact JSON text. Not an object: "updates must be
// a JSON object"; no recognised key: nothing runs. An id with no row changes nothing.
std::expected<void, std::string> update_intervention(db::Connection& connection, std::string_view id,
                                                     const Json& updates);

// Deletes the row `id` (no row is no failure).
std::expected<void, db::SqlError> delete_intervention(db::Connection& connection, std::string_view id);

// The student's interventions in ascending start_date text order (NULL first).
std::expected<std::vector<Intervention>, db::SqlError> list_interventions_for_student(db::Connection& connection,
                                                                                     std::string_view student_id);

}  // namespace palisor::interventions
