/*
 * Turns the closed table and column lists into SQL text for an upsert and a row count. The upsert
 * checks its columns against the target table, grows three matching text lists in one loop, then
 * binds the values in that same order. Both operations use cached statements, and their SQL text
 * never contains a value.
 */
#include "db/rows.hpp"

#include <fmt/format.h>

#include <string>

namespace palisor::db {
namespace {

std::string_view import_table_name(ImportTable table) {
  switch (table) {
    case ImportTable::Students: return "students";
    case ImportTable::Sessions: return "sessions";
    case ImportTable::PlannedObservations: return "planned_observations";
  }
  return "";
}

}  // namespace

std::string_view table_name(Table table) {
  // There is no default case, so compilers that check enum switches can warn when a new table
  // lacks its name here.
  switch (table) {
    case Table::SchemaVersion: return "schema_version";
    case Table::Settings: return "settings";
    case Table::Groups: return "groups";
    case Table::Students: return "students";
    case Table::Rooms: return "rooms";
    case Table::StudentDefinitions: return "student_definitions";
    case Table::StudentAbcTags: return "student_abc_tags";
    case Table::StudentFbaClaims: return "student_fba_claims";
    case Table::Sessions: return "sessions";
    case Table::Portraits: return "portraits";
    case Table::Interventions: return "interventions";
    case Table::PlannedObservations: return "planned_observations";
    case Table::Figures: return "figures";
    case Table::FigureParticipants: return "figure_participants";
    case Table::IndirectAbcSessions: return "indirect_abc_sessions";
    case Table::IndirectAbcEntries: return "indirect_abc_entries";
    case Table::Interviews: return "interviews";
    case Table::CheckedOutObservations: return "checked_out_observations";
    case Table::DiscardedBundles: return "discarded_bundles";
  }
  return "";
}

std::expected<std::int64_t, SqlError> upsert_row(Connection& connection, ImportTable table,
                                                 std::span<const ColumnValue> values) {
  const std::string_view table_text = import_table_name(table);
  std::string columns, placeholders, assignments;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string_view column = values[i].column.name();
    // ImportColumn only proves at compile time that the name belongs to some import table.
    // "school" passes that check, yet is refused here when the target is sessions.
    if (!row_names::is_column_of(table, column)) {
      return std::unexpected(SqlError::interface(fmt::format("{} is not a column of {}", column, table_text)));
    }
    if (i > 0) {
      columns += ", ";
      placeholders += ", ";
    }
    columns += column;
    placeholders += fmt::format("?{}", i + 1);
    // The id is the conflict key and stays as stored. Columns id, name and grade give the
    // placeholders "?1, ?2, ?3" and the update list "name = excluded.name, grade =
    // excluded.grade". At least one column besides id is needed, since SQL allows no empty SET
    // list.
    if (column != "id") {
      // The test is on the text built so far, not on i: with id first, the next column has i = 1
      // but must not start with a comma.
      if (!assignments.empty()) assignments += ", ";
      assignments += fmt::format("{0} = excluded.{0}", column);
    }
  }
  const std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ({}) ON CONFLICT(id) DO UPDATE SET {}", table_text,
                                      columns, placeholders, assignments);
  // The text depends only on the table and the order of its columns, so rows of the same shape ask
  // for the same statement.
  auto statement = connection.prepare_cached(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (auto bound = statement->bind(static_cast<int>(i + 1), values[i].value); !bound) {
      return std::unexpected(std::move(bound.error()));
    }
  }
  return statement->execute();
}

std::expected<std::int64_t, SqlError> count_table_rows(Connection& connection, Table table) {
  auto statement = connection.prepare_cached(fmt::format("SELECT COUNT(*) FROM {}", table_name(table)));
  if (!statement) {
    const SqlError& error = statement.error();
    // SQLite resolves table names while preparing, so a missing table shows up here and not when
    // stepping. It has only the general error code, hence the search in the message; other
    // failures are passed on.
    if (error.kind == SqlError::Kind::Sqlite && error.message.find("no such table") != std::string::npos) return 0;
    return std::unexpected(error);
  }
  return single_int64(*statement);
}

}  // namespace palisor::db
