// FilePin: keeps a live database file as it stands while its bytes are copied, without holding
// the main connection. It is a read transaction on a read-only connection of its own, begun while
// the write-ahead log is empty: the engine then reads the file alone (the log's read lock 0), and
// no checkpoint of any connection, the main connection's automatic ones included, writes into the
// file while it lasts (a checkpoint takes that lock exclusively before it writes a page). Writers
// go on at once, appending to the log. Taken by the holder of the main connection's lock; then
// used and released on any one thread at a time.
#pragma once

#include "db/connection.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace palisor::db {

class FilePin {
 public:
  // Opens `path` read-only with the installed key, without the set-up statements of a live open,
  // and begins a read transaction that has read the schema; answers the failure's text. The caller
  // holds the lock of the database's one writer and has just emptied the log (checkpoint_truncate):
  // only then does the transaction read the file alone. A database that is not in WAL mode is
  // refused, since a reader there would hold its writers' commits instead.
  static std::expected<FilePin, std::string> take(const std::filesystem::path& path);

  FilePin(FilePin&&) noexcept = default;
  FilePin& operator=(FilePin&&) noexcept = default;
  FilePin(const FilePin&) = delete;
  FilePin& operator=(const FilePin&) = delete;
  ~FilePin() { release(); }

  // Whether the read transaction still holds the file.
  bool held() const { return connection_.is_open(); }
  // Ends the read transaction and closes the connection; from then on checkpoints write into the
  // file again. Later calls do nothing.
  void release();

 private:
  explicit FilePin(Connection connection) : connection_(std::move(connection)) {}
  Connection connection_;
};

}  // namespace palisor::db
