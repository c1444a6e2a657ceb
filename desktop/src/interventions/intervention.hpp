// Intervention: one phase of a student's intervention plan as the web front end sees it, its
// mapping from an `interventions` row and its JSON form. The students area embeds the same
// records in its read of one student. Plain values and pure functions, safe from any thread.
#pragma once

#include "core/json.hpp"
#include "db/sql_error.hpp"
#include "db/statements.hpp"

#include <expected>
#include <optional>
#include <string>

namespace palisor::interventions {

struct Intervention {
  std::string id;
  std::string student_id;
  std::string phase;
  std::optional<std::string> start_date;
  std::optional<std::string> end_date;
  std::optional<std::string> notes;
  std::optional<std::string> context;
  std::string created_at;  // SQLite datetime('now') text
  std::string updated_at;
};

// The record of the current row of a query selecting id, student_id, phase, start_date,
// end_date, notes, context, created_at and updated_at in this order: columns 0 to 2, 7 and 8 as
// text, 3 to 6 as optional text; the first column that does not read fails.
std::expected<Intervention, db::SqlError> intervention_from_row(const db::Statement& row);

// The nine keys in this order: id, studentId, phase, startDate, endDate, notes, context,
// createdAt, updatedAt; an absent value is a null member, never a missing one.
OrderedJson intervention_row_to_json(const Intervention& intervention);

}  // namespace palisor::interventions
