/*
 * Turns settings rows into Json and back, one prepared statement per call. Each function takes its
 * statement from the connection's cache, binds by 1-based parameter number, steps or executes it,
 * and gives it back when the local goes out of scope, early returns included. Failures of SQLite
 * and of JSON both end as DbCommandError, through sql_failure for the first and
 * command_error_from_json for the second.
 */
#include "db/settings.hpp"

#include <string>
#include <utility>

namespace palisor::db {
namespace {

constexpr std::string_view kGet = "SELECT value FROM settings WHERE key = ?1";
// ?2 appears twice but is bound once, serving both the insert and the update. ON CONFLICT(key)
// needs a unique constraint on key.
constexpr std::string_view kSet =
    "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2";
constexpr std::string_view kDelete = "DELETE FROM settings WHERE key = ?1";
constexpr std::string_view kListAll = "SELECT key, value FROM settings";
constexpr std::string_view kListPrefix = "SELECT key, value FROM settings WHERE key LIKE ?1";

// Answers a bare std::unexpected so that functions with different value types can return it
// directly.
std::unexpected<DbCommandError> sql_failure(const SqlError& error) {
  return std::unexpected(command_error_from_sqlite(error));
}

// A stored value text as one JSON document (white space around it allowed, nesting limited).
std::expected<Json, DbCommandError> parse_value(const std::string& text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::unexpected(command_error_from_json(parsed.error()));
  return std::move(*parsed);
}

}  // namespace

std::expected<std::optional<Json>, DbCommandError> setting_get(Connection& connection, std::string_view key) {
  auto statement = connection.prepare_cached(kGet);
  if (!statement) return sql_failure(statement.error());
  if (auto bound = statement->bind_text(1, key); !bound) return sql_failure(bound.error());
  auto row = statement->step();
  if (!row) return sql_failure(row.error());
  // No row is an empty optional; a stored JSON null is different, an optional that holds a null
  // Json.
  if (!*row) return std::optional<Json>{};
  auto text = statement->text(0);
  if (!text) return sql_failure(text.error());
  auto value = parse_value(*text);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<Json>(std::move(*value));
}

std::expected<void, DbCommandError> setting_set(Connection& connection, std::string_view key, const Json& value) {
  std::string text;
  // Serialising can throw, for instance on a string that is not UTF-8. It comes before the
  // statement, so a failure leaves the old row untouched.
  try {
    text = write_json(value);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(command_error_from_json(error.what()));
  }
  auto statement = connection.prepare_cached(kSet);
  if (!statement) return sql_failure(statement.error());
  if (auto bound = statement->bind_text(1, key); !bound) return sql_failure(bound.error());
  if (auto bound = statement->bind_text(2, text); !bound) return sql_failure(bound.error());
  if (auto done = statement->execute(); !done) return sql_failure(done.error());
  return {};
}

std::expected<void, DbCommandError> setting_delete(Connection& connection, std::string_view key) {
  auto statement = connection.prepare_cached(kDelete);
  if (!statement) return sql_failure(statement.error());
  if (auto bound = statement->bind_text(1, key); !bound) return sql_failure(bound.error());
  // The count of changed rows is dropped, which is why a missing key succeeds.
  if (auto done = statement->execute(); !done) return sql_failure(done.error());
  return {};
}

std::expected<Json, DbCommandError> settings_list(Connection& connection, const std::optional<std::string>& prefix) {
  auto statement = connection.prepare_cached(prefix ? kListPrefix : kListAll);
  if (!statement) return sql_failure(statement.error());
  // kListAll has no parameter, so binding to it would fail with a range error.
  if (prefix) {
    // The prefix goes in unescaped: its "_" and "%" keep their LIKE meaning.
    if (auto bound = statement->bind_text(1, *prefix + "%"); !bound) return sql_failure(bound.error());
  }
  // Starts as an array, so a table without matching rows answers [] and not null.
  Json entries = Json::array();
  for (;;) {
    auto row = statement->step();
    if (!row) return sql_failure(row.error());
    if (!*row) break;
    auto key = statement->text(0);
    if (!key) return sql_failure(key.error());
    auto text = statement->text(1);
    if (!text) return sql_failure(text.error());
    auto value = parse_value(*text);
    if (!value) return std::unexpected(std::move(value.error()));
    // Json keeps members in byte order of their names, which puts "key" before "value".
    entries.push_back(Json{{"key", std::move(*key)}, {"value", std::move(*value)}});
  }
  return entries;
}

}  // namespace palisor::db
