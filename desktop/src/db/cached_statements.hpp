// Statements from the connection's cache with their texts bound, for the record commands that run
// the same few statements again and again. The caller holds the connection (its lock in DbState).
#pragma once

#include "db/connection.hpp"
#include "db/sql_error.hpp"
#include "db/statements.hpp"

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string_view>

namespace palisor::db {

// The cached statement for `sql` with `texts` bound to ?1, ?2, … in order.
std::expected<Statement, SqlError> prepare_cached_bound(Connection& connection, std::string_view sql,
                                                        std::initializer_list<std::string_view> texts);

// Runs that statement to its end; answers the number of rows it changed.
std::expected<std::int64_t, SqlError> execute_cached(Connection& connection, std::string_view sql,
                                                     std::initializer_list<std::string_view> texts);

}  // namespace palisor::db
