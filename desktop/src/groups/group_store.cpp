/*
 * Runs the statements that insert, read, list and delete groups. Each function prepares its SQL
 * through the connection's statement cache, binds values where it has any, runs it and returns at
 * the first failure. Both reads select kGroupColumns, the order group_from_row expects. Creation
 * alone selects its own connection and may first query for a default order.
 */
#include "groups/group_store.hpp"

#include "db/query_rows.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace palisor::groups {
namespace {

constexpr std::string_view kNoDefaultOrder =
    "Cannot create the group without an order: the highest group order is already the largest possible "
    "number. Give the group an order of its own. Nothing was changed.";

// One more than the highest stored sort order (0 when none is stored). SQLite turns the sum into a
// real number once the highest order is the largest 64-bit integer; that is refused, never stored.
std::expected<std::int64_t, std::string> default_order(db::Connection& connection) {
  // MAX ignores NULL orders and is itself NULL when there are none, so -1 + 1 gives 0 for an empty
  // table; stored orders 0, 4 and NULL give 5.
  auto statement = connection.prepare_cached("SELECT COALESCE(MAX(sort_order), -1) + 1 FROM groups");
  if (!statement) return std::unexpected(std::move(statement.error().message));
  auto next = db::single_int64(*statement);
  if (next) return *next;
  // With 9223372036854775807 stored, the sum comes back as the real number 2^63, which the integer
  // read refuses. This test tells that case from other read failures, which keep their own
  // message.
  if (auto real = statement->real(0); real && *real >= 0x1p63) return std::unexpected(std::string(kNoDefaultOrder));
  return std::unexpected(std::move(next.error().message));
}

}  // namespace

std::expected<void, std::string> create_group(db::DbState& state, std::string_view id, std::string_view name,
                                              std::optional<std::int64_t> order, bool is_demo) {
  // The connection is held until the function returns, so the default order is computed and
  // inserted under the same lock.
  auto connection = db::select_connection(state, is_demo);
  if (!connection) return std::unexpected(std::move(connection.error().message));
  if (!order) {
    auto next = default_order(**connection);
    if (!next) return std::unexpected(std::move(next.error()));
    order = *next;
  }
  auto statement = (*connection)->prepare_cached("INSERT INTO groups (id, name, sort_order) VALUES (?1, ?2, ?3)");
  if (!statement) return std::unexpected(std::move(statement.error().message));
  // Each bind runs only if the one before succeeded, so a single check afterwards reports the
  // first failure. By now `order` has a value, given or computed.
  std::expected<void, db::SqlError> bound = statement->bind_text(1, id);
  if (bound) bound = statement->bind_text(2, name);
  if (bound) bound = statement->bind(3, *order);
  if (!bound) return std::unexpected(std::move(bound.error().message));
  if (auto inserted = statement->execute(); !inserted) return std::unexpected(std::move(inserted.error().message));
  return {};
}

std::expected<std::optional<Group>, db::SqlError> get_group(db::Connection& connection, std::string_view id) {
  auto statement = connection.prepare_cached(fmt::format("SELECT {} FROM groups WHERE id = ?1", kGroupColumns));
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound = statement->bind_text(1, id); !bound) return std::unexpected(std::move(bound.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // A step without a row means that no group has the id: a success holding an empty optional,
  // distinct from the errors above.
  if (!*row) return std::optional<Group>{};
  auto group = group_from_row(*statement);
  if (!group) return std::unexpected(std::move(group.error()));
  return std::optional<Group>(std::move(*group));
}

std::expected<std::vector<Group>, db::SqlError> list_groups(db::Connection& connection) {
  auto statement = connection.prepare_cached(fmt::format("SELECT {} FROM groups ORDER BY sort_order", kGroupColumns));
  if (!statement) return std::unexpected(std::move(statement.error()));
  // Each row goes through group_from_row, the same reader get_group uses, so both answer identical
  // values for a group.
  return db::collect_rows(*statement, group_from_row);
}

std::expected<void, db::SqlError> delete_group(db::Connection& connection, std::string_view id) {
  auto statement = connection.prepare_cached("DELETE FROM groups WHERE id = ?1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound = statement->bind_text(1, id); !bound) return std::unexpected(std::move(bound.error()));
  if (auto deleted = statement->execute(); !deleted) return std::unexpected(std::move(deleted.error()));
  return {};
}

}  // namespace palisor::groups
