// Reading query rows into records: the columns of one row in order (RowReader), and every row of
// a query, collected or written into a list's JSON text, the first row that fails to map ending
// the whole read with its failure (no partial list). The caller holds the statement's connection; one thread at a time.
#pragma once

#include "core/json_text.hpp"
#include "db/connection.hpp"
#include "db/sql_error.hpp"
#include "db/statements.hpp"

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace palisor::db {

// Reads the columns of the current row one after another, from column 0; after the first
// column that does not read, the later reads do nothing and finish() answers that failure.
class RowReader {
 public:
  explicit RowReader(const Statement& row) : row_(row) {}

  RowReader& text(std::string& out) { return next(&Statement::text, out); }
  RowReader& optional_text(std::optional<std::string>& out) { return next(&Statement::optional_text, out); }
  RowReader& int64(std::int64_t& out) { return next(&Statement::int64, out); }
  RowReader& optional_int64(std::optional<std::int64_t>& out) { return next(&Statement::optional_int64, out); }

  // Success, or the failure of the first column that did not read.
  std::expected<void, SqlError> finish() {
    if (failure_) return std::unexpected(std::move(*failure_));
    return {};
  }

 private:
  template <class T>
  RowReader& next(std::expected<T, SqlError> (Statement::*read)(int) const, T& out) {
    if (failure_) return *this;
    auto value = (row_.*read)(column_++);
    if (value) {
      out = std::move(*value);
    } else {
      failure_ = std::move(value.error());
    }
    return *this;
  }

  const Statement& row_;
  int column_ = 0;
  std::optional<SqlError> failure_;  // the first failure; set once
};

// Steps `statement` to its end, mapping each row with `map` (Statement -> expected<T, SqlError>);
// answers the records in row order, or the first failure of a step or of a row's mapping.
template <class Map>
auto collect_rows(Statement& statement, Map&& map)
    -> std::expected<std::vector<typename std::invoke_result_t<Map&, const Statement&>::value_type>, SqlError> {
  using Record = typename std::invoke_result_t<Map&, const Statement&>::value_type;
  std::vector<Record> records;
  while (true) {
    auto row = statement.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return records;
    auto record = map(std::as_const(statement));
    if (!record) return std::unexpected(std::move(record.error()));
    records.push_back(std::move(*record));
  }
}

// Steps `statement` to its end and writes each row into one JSON array's text as it is read: the
// row mapped by `map`, then handed to `write` (JsonTextWriter&, record&&). Answers the text, or
// the first failure of a step or of a row's mapping (no partial list).
template <class Map, class Write>
std::expected<WrittenJson, SqlError> write_rows(Statement& statement, Map&& map, Write&& write) {
  JsonTextWriter out;
  out.begin_array();
  while (true) {
    auto row = statement.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto record = map(std::as_const(statement));
    if (!record) return std::unexpected(std::move(record.error()));
    write(out, std::move(*record));
  }
  out.end_array();
  return std::move(out).finish();
}

// Prepares `sql` afresh, binds `texts` to ?1, ?2, … in order and collects its rows with `map`.
template <class Map>
auto query_rows(Connection& connection, std::string_view sql, std::initializer_list<std::string_view> texts,
                Map&& map) -> decltype(collect_rows(std::declval<Statement&>(), map)) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  int index = 1;
  for (std::string_view text : texts) {
    if (auto bound = statement->bind_text(index++, text); !bound) return std::unexpected(std::move(bound.error()));
  }
  return collect_rows(*statement, map);
}

}  // namespace palisor::db
