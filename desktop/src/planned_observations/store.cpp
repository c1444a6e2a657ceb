/*
 * Runs the SQL for planned observations: insert, import, update, delete and the two lists.
 * Insertion selects its own connection and may first compute a sort order; the other operations
 * work on a connection the caller already holds. Updates pass from JSON keys through a fixed table
 * of fields to column assignments, and both lists select kPlannedObservationColumns so that
 * planned_observation_from_row finds its columns in place. Insert and update report failures as
 * message text, the rest as SqlError.
 */
#include "planned_observations/store.hpp"

#include "core/value_read.hpp"
#include "db/row_writes.hpp"
#include "db/query_rows.hpp"
#include "db/rows.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <utility>

namespace palisor::planned_observations {
namespace {

// Ties a JSON key to its column. The column names of an update come from this table and not from
// the incoming keys, and a field missing from it cannot be changed by an update.
struct UpdatableField {
  std::string_view key;
  db::ConstantColumn column;
  bool integer_only;  // an INTEGER column that the row mapping reads as an integer
};

// The fields an update may change, by their exact key. id, studentId, studentName, createdAt and
// updatedAt are not among them.
constexpr std::array<UpdatableField, 13> kUpdatableFields = {{
    {"method", "method", false},
    {"activity", "activity", false},
    {"targetMinutes", "target_minutes", true},
    {"timeOfDay", "time_of_day", false},
    {"timeEnd", "time_end", false},
    {"daysOfWeek", "days_of_week", false},
    {"scheduledDate", "scheduled_date", false},
    {"rationale", "rationale", false},
    {"sortOrder", "sort_order", true},
    {"status", "status", false},
    {"completedSessionId", "completed_session_id", false},
    {"calendarEventId", "calendar_event_id", false},
    {"deadlineDate", "deadline_date", false},
}};

// The JSON library keeps non-negative parsed integers as unsigned, so 5 takes the second test and
// -5 the first. 9223372036854775807 passes and 9223372036854775808 does not, since the later
// conversion to a signed 64-bit value would change it. A number written as 5.0 is a float and
// fails both tests.
bool is_i64(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return true;
  return value.is_number_unsigned() &&
         value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// A member's value as it is bound, whatever column it goes to.
db::SqlValue bound_value(const Json& value) {
  if (value.is_null()) return nullptr;
  if (value.is_string()) return value.get<std::string>();
  // Must come before the fallback, or integers would be bound as text.
  if (is_i64(value)) return value.get<std::int64_t>();
  // An array such as ["Mon","Wed"] sent for daysOfWeek is thus stored as its JSON text.
  return write_json(value);  // other numbers, booleans, arrays and objects
}

constexpr std::string_view kNoDefaultSortOrder =
    "Cannot plan the observation without a sort order: the student's highest sort order is already the "
    "largest possible number. Give the observation a sort order of its own. Nothing was changed.";

// One past the student's highest sort order (0 when none is stored). SQLite turns the sum into a
// real number once the highest order is the largest 64-bit integer; that is refused, never stored.
std::expected<std::int64_t, std::string> next_sort_order(sqlite3* handle, std::string_view student_id) {
  // MAX without GROUP BY gives one row even when nothing matches. With no plans it is NULL, so
  // COALESCE gives -1 and the sum is 0; with a highest order of 4 the result is 5.
  auto statement = db::Statement::prepare(
      handle, "SELECT COALESCE(MAX(sort_order), -1) + 1 FROM planned_observations WHERE student_id = ?1");
  if (!statement) return std::unexpected(std::move(statement.error().message));
  if (auto bound = statement->bind_text(1, student_id); !bound) return std::unexpected(std::move(bound.error().message));
  auto next = db::single_int64(*statement);
  if (next) return *next;
  // The integer read has failed, so the same result column is read as a real. 0x1p63 is
  // 9223372036854775808, exactly one past the largest 64-bit integer, which is what the sum
  // becomes on overflow. Failures of other kinds keep their own message.
  if (auto real = statement->real(0); real && *real >= 0x1p63) return std::unexpected(std::string(kNoDefaultSortOrder));
  return std::unexpected(std::move(next.error().message));
}

}  // namespace

// The connection is held from reading the highest sort order to the insert, so another command on
// the same database cannot take the same number in between. A sort order given by the caller is
// stored as it is, without a check for duplicates.
std::expected<void, std::string> insert_planned_observation(db::DbState& state, bool is_demo,
                                                            const NewPlannedObservation& values) {
  auto connection = db::select_connection(state, is_demo);
  if (!connection) return std::unexpected(std::move(connection.error().message));
  std::int64_t sort_order = 0;
  if (values.sort_order) {
    sort_order = *values.sort_order;
  } else {
    auto next = next_sort_order((*connection)->handle(), values.student_id);
    if (!next) return std::unexpected(std::move(next.error()));
    sort_order = *next;
  }
  // Entry n of this array fills parameter ?n of the statement, counting from one: sort_order is
  // the twelfth entry and goes to ?12. Array, column list and placeholders have to change
  // together.
  const std::array<db::SqlValue, 14> bound = {
      values.id,          values.student_id,
      values.student_name, values.method,
      db::value_or_null(values.activity),     db::value_or_null(values.target_minutes),
      db::value_or_null(values.time_of_day),  db::value_or_null(values.time_end),
      db::value_or_null(values.days_of_week), db::value_or_null(values.scheduled_date),
      db::value_or_null(values.rationale),    sort_order,
      db::value_or_null(values.calendar_event_id), db::value_or_null(values.deadline_date)};
  // status, completed_session_id, created_at and updated_at are not named here, so SQLite fills
  // them with the defaults of the table's columns.
  auto inserted = db::execute_bound(**connection,
      "INSERT INTO planned_observations\n"
      "            (id, student_id, student_name, method, activity, target_minutes,\n"
      "             time_of_day, time_end, days_of_week, scheduled_date, rationale,\n"
      "             sort_order, calendar_event_id, deadline_date)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
      bound);
  if (!inserted) return std::unexpected(std::move(inserted.error().message));
  return {};
}

std::expected<void, db::SqlError> import_planned_observation(db::Connection& connection,
                                                             const PlannedObservation& plan) {
  // Unlike insertion, an import writes all eighteen columns, so status, completed session and both
  // timestamps come from the record, and its sort order is used without computing a new one. Each
  // value travels with its column name.
  const std::array<db::ColumnValue, 18> columns = {{
      {"id", plan.id},
      {"student_id", plan.student_id},
      {"student_name", plan.student_name},
      {"method", plan.method},
      {"activity", db::value_or_null(plan.activity)},
      {"target_minutes", db::value_or_null(plan.target_minutes)},
      {"time_of_day", db::value_or_null(plan.time_of_day)},
      {"time_end", db::value_or_null(plan.time_end)},
      {"days_of_week", db::value_or_null(plan.days_of_week)},
      {"scheduled_date", db::value_or_null(plan.scheduled_date)},
      {"rationale", db::value_or_null(plan.rationale)},
      {"sort_order", plan.sort_order},
      {"status", plan.status},
      {"completed_session_id", db::value_or_null(plan.completed_session_id)},
      {"calendar_event_id", db::value_or_null(plan.calendar_event_id)},
      {"deadline_date", db::value_or_null(plan.deadline_date)},
      {"created_at", plan.created_at},
      {"updated_at", plan.updated_at},
  }};
  auto written = db::upsert_row(connection, db::ImportTable::PlannedObservations, columns);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

// Collects all assignments first and writes once at the end, so a bad value in a later member
// leaves the earlier ones unwritten too. Keys missing from kUpdatableFields are skipped without an
// error: {"id": "x", "status": "completed"} changes only status.
std::expected<void, std::string> update_planned_observation(db::Connection& connection, std::string_view id,
                                                            const Json& updates) {
  if (!updates.is_object()) return std::unexpected(std::string("updates must be a JSON object"));
  std::vector<db::ColumnAssignment> assignments;
  // The members come in ascending byte order of their keys.
  for (const auto& [key, value] : updates.items()) {
    for (const UpdatableField& field : kUpdatableFields) {
      if (field.key != key) continue;
      // Anything but an integer would be stored as a text or real value that no list could read
      // back, so it is refused before anything is written.
      if (field.integer_only && !value.is_null() && !is_i64(value)) {
        return std::unexpected(fmt::format(
            "Cannot update the planned observation: {} must be a whole number or null, got {}. Nothing was changed.",
            field.key, value_read::describe(value)));
      }
      assignments.push_back({field.column, bound_value(value)});
    }
  }
  // Runs even when no key was recognised, so update_row_columns has to cope with an empty list of
  // assignments.
  auto updated = db::update_row_columns(connection, db::Table::PlannedObservations, assignments, id);
  if (!updated) return std::unexpected(std::move(updated.error().message));
  return {};
}

// In SQLite a DELETE that matches no row is not an error, so the statement itself does not tell an
// unknown id from a deleted plan.
std::expected<void, db::SqlError> delete_planned_observation(db::Connection& connection, std::string_view id) {
  return db::execute(connection.handle(), "DELETE FROM planned_observations WHERE id = ?1", {id});
}

std::expected<std::vector<PlannedObservation>, db::SqlError> list_planned_observations_for_student(
    db::Connection& connection, std::string_view student_id) {
  // created_at settles the order of plans with equal sort orders, which can occur because given
  // and imported numbers are not checked for duplicates. The column constant is formatted into the
  // text, while the student id is bound as ?1.
  return db::query_rows(connection,
                        fmt::format("SELECT {} FROM planned_observations WHERE student_id = ?1 ORDER BY sort_order, "
                                    "created_at",
                                    kPlannedObservationColumns),
                        {student_id}, planned_observation_from_row);
}

// Sort orders are counted per student, so student_name comes first to keep one student's plans
// together. It is the name stored in the plan, so plans saved under different names for one
// student sort apart. The comparison is not true for a NULL status, so such a row would be left
// out as well.
std::expected<std::vector<PlannedObservation>, db::SqlError> list_planned_observations_all(
    db::Connection& connection) {
  return db::query_rows(connection,
                        fmt::format("SELECT {} FROM planned_observations WHERE status != 'completed' ORDER BY "
                                    "student_name, sort_order, created_at",
                                    kPlannedObservationColumns),
                        {}, planned_observation_from_row);
}

}  // namespace palisor::planned_observations
