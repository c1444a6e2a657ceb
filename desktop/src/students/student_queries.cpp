/*
 * Two read paths run over the same fourteen-column SELECT text. The list path picks one of three
 * fixed statements and turns its rows into JSON text as they are read. The single-student path
 * binds an id, builds a JSON object and then runs a second query for the interventions on the same
 * connection. SQL errors pass through sql_failure, while a failed connection selection is returned
 * as it came.
 */
#include "students/student_queries.hpp"

#include "db/query_rows.hpp"
#include "interventions/intervention.hpp"
#include "interventions/store.hpp"
#include "students/student_json.hpp"
#include "students/student_row.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace palisor::students {
namespace {

using db::DbCommandError;

// The student column list followed by the statement's own tail.
std::string student_select(std::string_view tail) {
  // The column list must stay the shared constant, because student_from_row reads by position: 0
  // is id, 13 is compare_write_up.
  return fmt::format("SELECT {}\n       {}", kStudentRowColumns, tail);
}

const std::string& list_sql(bool include_archived, bool archived_only) {
  static const std::string archived = student_select("FROM students WHERE archived_at IS NOT NULL ORDER BY name COLLATE NOCASE");
  static const std::string all = student_select("FROM students ORDER BY name COLLATE NOCASE");
  static const std::string active = student_select("FROM students WHERE archived_at IS NULL ORDER BY name COLLATE NOCASE");
  // Tested first, so with both flags true the archived list wins. The texts are built once, on the
  // first call.
  if (archived_only) return archived;
  return include_archived ? all : active;
}

DbCommandError sql_failure(const db::SqlError& error) { return db::command_error_from_sqlite(error); }

}  // namespace

std::expected<WrittenJson, DbCommandError> select_students(db::DbState& state, bool include_archived,
                                                           bool archived_only, bool is_demo) {
  auto connection = db::select_connection(state, is_demo);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto statement = (*connection)->prepare_cached(list_sql(include_archived, archived_only));
  if (!statement) return std::unexpected(sql_failure(statement.error()));
  auto students = db::write_rows(*statement, student_from_row,
                                 [](JsonTextWriter& out, Student&& student) { out.value(student_to_json(student)); });
  // Covers a failed step as well as a row that did not map, so no partial list is answered.
  if (!students) return std::unexpected(sql_failure(students.error()));
  return std::move(*students);
}

std::expected<Json, DbCommandError> get_student(db::DbState& state, std::string_view id, bool is_demo) {
  auto connection = db::select_connection(state, is_demo);
  if (!connection) return std::unexpected(std::move(connection.error()));
  static const std::string one_sql = student_select("FROM students WHERE id = ?1");
  auto statement = (*connection)->prepare_cached(one_sql);
  if (!statement) return std::unexpected(sql_failure(statement.error()));
  auto student = query_student_row(*statement, id);
  if (!student) return std::unexpected(sql_failure(student.error()));
  // An unknown id is a successful JSON null, not an error.
  if (!*student) return Json(nullptr);

  auto interventions = interventions::list_interventions_for_student(**connection, (*student)->id);
  if (!interventions) return std::unexpected(sql_failure(interventions.error()));
  // Starts as an array, so a student without interventions gets [] and not null.
  Json phases = Json::array();
  for (const interventions::Intervention& intervention : *interventions) {
    phases.push_back(Json(interventions::intervention_row_to_json(intervention)));
  }
  Json answer = student_to_json(**student);
  // Added after student_to_json, as a fifteenth key beside the record's fourteen.
  answer["interventions"] = std::move(phases);
  return answer;
}

}  // namespace palisor::students
