#include "db/checkpoint.hpp"

#include <fmt/format.h>

namespace palisor::db {

std::expected<void, std::string> checkpoint_truncate(Connection& connection) {
  auto failed = [](std::string_view text) { return std::unexpected(fmt::format("WAL checkpoint failed: {}", text)); };
  auto statement = connection.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!statement) return failed(statement.error().message);
  auto row = statement->step();
  if (!row) return failed(row.error().message);
  if (!*row) return failed("Query returned no rows");
  auto busy = statement->int64(0);
  if (!busy) return failed(busy.error().message);
  // Columns 1 and 2 are read only to confirm they hold integers; their values are dropped.
  for (int column = 1; column < 3; ++column) {
    if (auto value = statement->int64(column); !value) return failed(value.error().message);
  }
  // SQLite reports a blocked checkpoint in the row's first column, so a successful step alone does
  // not mean the log was emptied.
  if (*busy != 0) return std::unexpected("Database is busy, cannot checkpoint. Please try again.");
  return {};
}

}  // namespace palisor::db
