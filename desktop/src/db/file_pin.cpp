#include "db/file_pin.hpp"

#include "db/custody.hpp"
#include "db/statements.hpp"

#include <fmt/format.h>

#include <utility>

namespace palisor::db {

std::expected<FilePin, std::string> FilePin::take(const std::filesystem::path& path) {
  auto connection = open_keyed_connection(path, OpenMode::ReadOnly, KeySource::installed());
  if (!connection) return std::unexpected(open_error_message(connection.error()));
  auto mode = query_text(connection->handle(), "PRAGMA journal_mode");
  if (!mode) return std::unexpected(std::move(mode.error().message));
  // The engine names its modes in lower case.
  if (*mode != "wal") {
    return std::unexpected(
        fmt::format("the database is in {} journal mode, so it cannot be kept as it stands while it is copied", *mode));
  }
  if (auto begun = connection->execute_batch("BEGIN"); !begun) return std::unexpected(std::move(begun.error().message));
  // The transaction's first read takes its read lock; with the log empty, the one that reads the
  // file alone and keeps every checkpoint out of it.
  if (auto read = query_int64(connection->handle(), "SELECT count(*) FROM sqlite_master"); !read) {
    return std::unexpected(std::move(read.error().message));
  }
  return FilePin(std::move(*connection));
}

void FilePin::release() {
  // A close refused (it never is: no statement of it is held) still goes when the handle is dropped.
  (void)connection_.close();
  connection_ = Connection();
}

}  // namespace palisor::db
