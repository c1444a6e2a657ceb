// The writes of the record commands: one statement with its values bound in order, and the update
// of chosen columns of one row by its id, the columns coming from the program's own fixed key
// tables (compile-time names) and every value bound as a parameter. Statements are prepared
// afresh for each call. The caller holds the connection (its lock in DbState); any thread.
#pragma once

#include "db/connection.hpp"
#include "db/rows.hpp"
#include "db/sql_error.hpp"
#include "db/statements.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

namespace palisor::db {

// A column name written in the program's text: the constructor runs at compile time and admits
// only lower-case ASCII letters, digits and "_", so no caller's text can become SQL.
class ConstantColumn {
 public:
  consteval ConstantColumn(const char* name) : name_(name) {  // NOLINT: implicit from a literal on purpose
    if (name_.empty()) throw "a column name is not empty";
    for (char c : name_) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) throw "not a plain column name";
    }
  }
  std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

// One "column = ?" assignment with the value bound to it.
struct ColumnAssignment {
  ConstantColumn column;
  SqlValue value;
};

// The bound value of an optional text or integer: NULL when absent.
template <class T>
SqlValue value_or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

// Runs the one statement of `sql` on a freshly prepared statement with `values` bound to ?1, ?2,
// … in order; answers the number of changed rows.
std::expected<std::int64_t, SqlError> execute_bound(Connection& connection, std::string_view sql,
                                                    std::span<const SqlValue> values);

// Runs "UPDATE {table} SET {column} = ?, …, updated_at = datetime('now') WHERE id = ?" once on
// a freshly prepared statement, the values bound in the given order and `id` last. With no
// assignment nothing runs (updated_at keeps its value). Answers the number of changed rows.
std::expected<std::int64_t, SqlError> update_row_columns(Connection& connection, Table table,
                                                         std::span<const ColumnAssignment> assignments,
                                                         std::string_view id);

}  // namespace palisor::db
