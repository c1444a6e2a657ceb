/*
 * Writes and reads the interventions table. Insert takes the database state and selects the
 * connection itself, while the other functions work on one they are given. An update goes through
 * a fixed table from JSON key to column, so the caller's keys choose among known columns and do
 * not become column names. Insert and update reduce a database error to its message text; delete
 * and list return the error itself.
 */
#include "interventions/store.hpp"

#include "db/row_writes.hpp"
#include "db/query_rows.hpp"

#include <array>
#include <utility>

namespace palisor::interventions {
namespace {

// Pairs a key of the JSON updates with the column it sets. The id and the student are not in the
// table below, so an update naming them leaves them as they are.
struct UpdatableField {
  std::string_view key;
  db::ConstantColumn column;
};

// The fields an update may change, by their exact key.
constexpr std::array<UpdatableField, 5> kUpdatableFields = {{
    {"phase", "phase"},
    {"startDate", "start_date"},
    {"endDate", "end_date"},
    {"notes", "notes"},
    {"context", "context"},
}};

// A member's value as it is bound: null as NULL, a string as its text, anything else as its
// compact JSON text.
db::SqlValue bound_value(const Json& value) {
  if (value.is_null()) return nullptr;
  // Taking the string itself keeps JSON quotes out of the column: "abc" is stored as abc, whereas
  // the number 5 goes through write_json and is stored as the text 5.
  if (value.is_string()) return value.get<std::string>();
  return write_json(value);
}

}  // namespace

std::expected<void, std::string> insert_intervention(db::DbState& state, const NewIntervention& values,
                                                     bool is_demo) {
  auto connection = db::select_connection(state, is_demo);
  if (!connection) return std::unexpected(std::move(connection.error().message));
  const std::array<db::SqlValue, 7> bound = {values.id,
                                             values.student_id,
                                             values.phase,
                                             db::value_or_null(values.start_date),
                                             db::value_or_null(values.end_date),
                                             db::value_or_null(values.notes),
                                             db::value_or_null(values.context)};
  // There is no conflict clause, so an id already in use is an error here.
  auto inserted = db::execute_bound(**connection,
                                    "INSERT INTO interventions (id, student_id, phase, start_date, end_date, notes, "
                                    "context)\n         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                                    bound);
  if (!inserted) return std::unexpected(std::move(inserted.error().message));
  return {};
}

std::expected<void, std::string> update_intervention(db::Connection& connection, std::string_view id,
                                                     const Json& updates) {
  // Checked first because the loop below reads the members by key, which only an object has.
  if (!updates.is_object()) return std::unexpected(std::string("updates must be a JSON object"));
  std::vector<db::ColumnAssignment> assignments;
  // The members come in ascending byte order of their keys.
  for (const auto& [key, value] : updates.items()) {
    for (const UpdatableField& field : kUpdatableFields) {
      // For {"endDate": null, "color": "red"} one assignment results, end_date to NULL; "color"
      // matches no entry and adds nothing.
      if (field.key == key) assignments.push_back({field.column, bound_value(value)});
    }
  }
  auto updated = db::update_row_columns(connection, db::Table::Interventions, assignments, id);
  if (!updated) return std::unexpected(std::move(updated.error().message));
  return {};
}

std::expected<void, db::SqlError> delete_intervention(db::Connection& connection, std::string_view id) {
  return db::execute(connection.handle(), "DELETE FROM interventions WHERE id = ?1", {id});
}

std::expected<std::vector<Intervention>, db::SqlError> list_interventions_for_student(db::Connection& connection,
                                                                                     std::string_view student_id) {
  // The nine columns must stay in the order intervention_from_row reads them. Rows that share a
  // start_date have no fixed order among themselves.
  return db::query_rows(connection,
                        "SELECT id, student_id, phase, start_date, end_date, notes, context, created_at, updated_at\n"
                        "             FROM interventions WHERE student_id = ?1 ORDER BY start_date",
                        {student_id}, intervention_from_row);
}

}  // namespace palisor::interventions
