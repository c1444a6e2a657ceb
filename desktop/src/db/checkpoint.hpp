// The full checkpoint that comes before a byte copy or a replacement of a live database file: the
// write-ahead log is folded into the file and emptied. Uses the connection of its caller, who
// holds its lock.
#pragma once

#include "db/connection.hpp"

#include <expected>
#include <string>

namespace palisor::db {

// Runs "PRAGMA wal_checkpoint(TRUNCATE)"; answers "WAL checkpoint failed: {error}" when it fails
// or answers no row of three integers, and "Database is busy, cannot checkpoint. Please try
// again." when a reader kept it from completing.
std::expected<void, std::string> checkpoint_truncate(Connection& connection);

}  // namespace palisor::db
