/*
 * Builds and runs single write statements on a connection, passing every value as a bound
 * parameter and handing back the first prepare or bind error before anything executes.
 */
#include "db/row_writes.hpp"

#include <fmt/format.h>

#include <string>

namespace palisor::db {

std::expected<std::int64_t, SqlError> execute_bound(Connection& connection, std::string_view sql,
                                                    std::span<const SqlValue> values) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers parameters from 1, so values[0] goes to ?1.
    if (auto bound = statement->bind(static_cast<int>(i + 1), values[i]); !bound) {
      return std::unexpected(std::move(bound.error()));
    }
  }
  return statement->execute();
}

std::expected<std::int64_t, SqlError> update_row_columns(Connection& connection, Table table,
                                                         std::span<const ColumnAssignment> assignments,
                                                         std::string_view id) {
  if (assignments.empty()) return 0;
  std::string set;
  for (const ColumnAssignment& assignment : assignments) {
    // Each piece ends in a comma because the updated_at assignment always follows. Columns name
    // and grade give "SET name = ?, grade = ?, updated_at = datetime('now') WHERE id = ?".
    set += fmt::format("{} = ?, ", assignment.column.name());
  }
  set += "updated_at = datetime('now')";
  auto statement = connection.prepare(fmt::format("UPDATE {} SET {} WHERE id = ?", table_name(table), set));
  if (!statement) return std::unexpected(std::move(statement.error()));
  int index = 1;
  for (const ColumnAssignment& assignment : assignments) {
    if (auto bound = statement->bind(index++, assignment.value); !bound) return std::unexpected(std::move(bound.error()));
  }
  // The loop leaves index one past the last assignment, which is the WHERE placeholder: after two
  // assignments, id is bound as parameter 3.
  if (auto bound = statement->bind_text(index, id); !bound) return std::unexpected(std::move(bound.error()));
  return statement->execute();
}

}  // namespace palisor::db
