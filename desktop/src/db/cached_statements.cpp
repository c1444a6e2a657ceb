/*
 * Prepares through the connection's statement cache, binds the texts by position and, for
 * execution, runs the result; the first step that fails ends the work and its SqlError is
 * returned.
 */
#include "db/cached_statements.hpp"

#include <utility>

namespace palisor::db {

std::expected<Statement, SqlError> prepare_cached_bound(Connection& connection, std::string_view sql,
                                                        std::initializer_list<std::string_view> texts) {
  auto statement = connection.prepare_cached(sql);
  if (!statement) return statement;
  // Parameters are numbered from 1, so two texts go to ?1 and ?2, and an empty list binds nothing.
  int index = 1;
  for (std::string_view text : texts) {
    if (auto bound = statement->bind_text(index++, text); !bound) return std::unexpected(std::move(bound.error()));
  }
  return statement;
}

std::expected<std::int64_t, SqlError> execute_cached(Connection& connection, std::string_view sql,
                                                     std::initializer_list<std::string_view> texts) {
  auto statement = prepare_cached_bound(connection, sql, texts);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return statement->execute();
}

}  // namespace palisor::db
