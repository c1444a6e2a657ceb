// The settings store: the key/value table in which the web front end keeps its preferences, one
// table per database. A value is any JSON value, stored as compact JSON text and handed back
// parsed. Each operation is one statement in auto-commit mode from the connection's cache; the
// caller holds the connection (its lock in DbState) for the call; any thread.
#pragma once

#include "core/json.hpp"
#include "db/command_error.hpp"
#include "db/connection.hpp"

#include <expected>
#include <optional>
#include <string_view>

namespace palisor::db {

// The stored value of `key`, parsed; nothing when the key has no row.
std::expected<std::optional<Json>, DbCommandError> setting_get(Connection& connection, std::string_view key);

// Stores `value` under `key`, replacing an earlier value.
std::expected<void, DbCommandError> setting_set(Connection& connection, std::string_view key, const Json& value);

// Removes the key's row; a key without a row is no error.
std::expected<void, DbCommandError> setting_delete(Connection& connection, std::string_view key);

// Every row whose key matches `prefix` followed by "%" under SQLite's LIKE (ASCII case ignored,
// "_" and "%" in the prefix act as wildcards), or every row without a prefix: an array of
// {"key", "value"} objects in the order SQLite returns them. One unreadable row fails the whole list.
std::expected<Json, DbCommandError> settings_list(Connection& connection, const std::optional<std::string>& prefix);

}  // namespace palisor::db
