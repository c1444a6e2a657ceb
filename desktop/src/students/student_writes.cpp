/*
 * Students reach the database here in two ways. A new student is a single INSERT with nine bound
 * values. An imported one is an upsert of fourteen columns followed by an update of the sessions'
 * copied name, both between begin and commit of one transaction. The name step reports a plain
 * SqlError, so that each caller can convert it in its own way.
 */
#include "students/student_writes.hpp"

#include "core/json.hpp"
#include "db/row_writes.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"

#include <array>
#include <utility>

namespace palisor::students {
namespace {

using db::DbCommandError;
using db::SqlValue;

DbCommandError write_sql_failure(const db::SqlError& error) { return db::command_error_from_sqlite(error); }

// A write-up as its compact JSON text (a string keeps its quotes), or NULL.
SqlValue json_text_or_null(const std::optional<Json>& value) {
  // A missing value and a JSON null both become SQL NULL, so the text null is never stored. The
  // string a is stored as three characters, its quotes included.
  if (!value || value->is_null()) return nullptr;
  return write_json(*value);
}

}  // namespace

std::expected<void, DbCommandError> insert_student(db::DbState& state, const NewStudent& s, bool is_demo) {
  auto connection = db::select_connection(state, is_demo);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // Columns not named here, such as archived_at and the write-ups, take their defaults. One INSERT
  // is atomic in SQLite, so no transaction is opened.
  auto statement = (*connection)->prepare_cached(
      "INSERT INTO students (id, name, school, teacher, grade, notes, pronouns, group_id, group_order)\n"
      "     VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!statement) return std::unexpected(write_sql_failure(statement.error()));
  // The order must match the column list above: values[0] is id for ?1 and values[8] is
  // group_order for ?9.
  const std::array<SqlValue, 9> values = {s.id,
                                          s.name,
                                          db::value_or_null(s.school),
                                          db::value_or_null(s.teacher),
                                          db::value_or_null(s.grade),
                                          db::value_or_null(s.notes),
                                          db::value_or_null(s.pronouns),
                                          db::value_or_null(s.group_id),
                                          db::value_or_null(s.group_order)};
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite counts parameters from 1, hence i + 1.
    if (auto bound = statement->bind(static_cast<int>(i + 1), values[i]); !bound) {
      return std::unexpected(write_sql_failure(bound.error()));
    }
  }
  if (auto done = statement->execute(); !done) return std::unexpected(write_sql_failure(done.error()));
  return {};
}

// Sessions keep their own copy of the name, which would go stale if the student row changed alone.
// A student without sessions simply matches no rows.
std::expected<void, db::SqlError> carry_name_to_sessions(db::Connection& connection, std::string_view id,
                                                         std::string_view name) {
  auto statement = connection.prepare_cached("UPDATE sessions SET student_name = ?1 WHERE student_id = ?2");
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound = statement->bind_text(1, name); !bound) return std::unexpected(std::move(bound.error()));
  if (auto bound = statement->bind_text(2, id); !bound) return std::unexpected(std::move(bound.error()));
  if (auto done = statement->execute(); !done) return std::unexpected(std::move(done.error()));
  return {};
}

std::expected<void, DbCommandError> import_student(db::DbState& state, const Student& s, bool is_demo) {
  auto connection = db::select_connection(state, is_demo);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // Declared after connection and therefore destroyed before it, so an early return ends the
  // transaction while the connection is still held.
  auto transaction = db::Transaction::begin(**connection);
  if (!transaction) return std::unexpected(write_sql_failure(transaction.error()));
  // The fourteen columns in the order of the statement's placeholders.
  const std::array<db::ColumnValue, 14> columns = {{
      {"id", s.id},
      {"name", s.name},
      {"school", db::value_or_null(s.school)},
      {"teacher", db::value_or_null(s.teacher)},
      {"grade", db::value_or_null(s.grade)},
      {"notes", db::value_or_null(s.notes)},
      {"pronouns", db::value_or_null(s.pronouns)},
      {"group_id", db::value_or_null(s.group_id)},
      {"group_order", db::value_or_null(s.group_order)},
      {"created_at", s.created_at},
      {"updated_at", s.updated_at},
      {"archived_at", db::value_or_null(s.archived_at)},
      {"fba_write_up", json_text_or_null(s.fba_write_up)},
      {"compare_write_up", json_text_or_null(s.compare_write_up)},
  }};
  // Unlike insert_student, this writes created_at and updated_at from the record instead of
  // leaving them to the defaults.
  if (auto written = db::upsert_row(**connection, db::ImportTable::Students, columns); !written) {
    return std::unexpected(write_sql_failure(written.error()));
  }
  // Runs after a fresh insert as well as an overwrite, because sessions with this student id may
  // already exist under another name. It must come before the commit, or a failure here would
  // leave the new student row beside old session names.
  if (auto renamed = carry_name_to_sessions(**connection, s.id, s.name); !renamed) {
    return std::unexpected(write_sql_failure(renamed.error()));
  }
  if (auto committed = transaction->commit(); !committed) return std::unexpected(write_sql_failure(committed.error()));
  return {};
}

}  // namespace palisor::students
