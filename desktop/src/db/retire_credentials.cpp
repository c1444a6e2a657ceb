/*
 * Opens the snapshot files of a folder one by one and deletes the credential rows their settings
 * tables still hold. The folder pass picks files by name and hands each to a helper that first
 * looks through a read-only connection and opens a second, writable one only when matching rows
 * exist. The shared scrub then changes the journal mode, turns on secure deletion and deletes, in
 * that order. Failures travel back as text and are reported for each file, so one bad snapshot
 * does not end the pass.
 */
#include "db/retire_credentials.hpp"
#include "platform/text/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "db/custody.hpp"
#include "db/migrations.hpp"
#include "db/snapshot_names.hpp"
#include "db/statements.hpp"
#include "core/io_ports.hpp"

namespace palisor::db {
namespace {

std::string lower_ascii(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char holding a non-ASCII byte can have.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Scrubs one snapshot file when it holds credential rows. Answers whether it was changed, or the
// reason it could not be.
std::expected<bool, std::string> retire_in_file(const std::filesystem::path& path, fs::FsOps& files) {
  {
    // A clean snapshot is only ever opened read-only.
    auto reader = open_keyed_connection(path, OpenMode::ReadOnly, KeySource::installed(), files);
    if (!reader) return std::unexpected(fmt::format("cannot open it: {}", open_error_message(reader.error())));
    const auto has_settings = has_settings_table(reader->handle());
    if (!has_settings) return std::unexpected(has_settings.error());
    // A file without the table has nothing to scrub, and the query below would fail on it, so this
    // answers "unchanged" instead of an error.
    if (!*has_settings) return false;
    // This uses the same predicate as the DELETE in retire_oauth_credentials; if the two differed,
    // files could be rewritten for nothing or skipped with rows left in them.
    const auto dirty = query_int64(reader->handle(), fmt::format("SELECT EXISTS(SELECT 1 FROM settings WHERE {})",
                                                                 migrations::retired_credential_predicate("key")));
    if (!dirty) return std::unexpected(fmt::format("cannot read the settings table: {}", dirty.error().message));
    if (*dirty == 0) return false;
    (void)reader->close();  // read-only and unchanged: nothing of this file depends on a clean close
  }

  // The reader's scope has ended by now, which matters because SQLite can leave WAL mode only when
  // no other connection has the database open.
  auto writer = open_keyed_connection(path, OpenMode::Existing, KeySource::installed(), files);
  if (!writer) return std::unexpected(fmt::format("cannot reopen it: {}", open_error_message(writer.error())));
  if (auto retired = retire_oauth_credentials(writer->handle()); !retired) return std::unexpected(retired.error());
  // A failed close makes the whole outcome a failure, so the caller does not count this file as
  // retired.
  if (auto closed = writer->close(); !closed) {
    return std::unexpected(fmt::format("cannot close it cleanly: {}", closed.error().message));
  }
  return true;
}

}  // namespace

std::expected<bool, std::string> has_settings_table(sqlite3* db) {
  const auto exists = table_exists(db, "settings");
  if (!exists) return std::unexpected(fmt::format("cannot read the schema catalog: {}", exists.error().message));
  return *exists;
}

std::expected<std::int64_t, std::string> retire_oauth_credentials(sqlite3* db) {
  // Out of WAL mode first, so that the deleted rows are overwritten in the file itself.
  const auto mode = query_text(db, "PRAGMA journal_mode = DELETE");
  if (!mode) return std::unexpected(fmt::format("cannot take the file out of WAL mode: {}", mode.error().message));
  if (lower_ascii(*mode) != "delete") {
    return std::unexpected(fmt::format("cannot take the file out of WAL mode (journal_mode is still {})", *mode));
  }
  // This must precede the DELETE: secure_delete zeroes content as it is deleted and does nothing
  // for rows removed earlier.
  if (auto secure = exec_batch(db, "PRAGMA secure_delete = ON;"); !secure) {
    return std::unexpected(fmt::format("cannot enable secure deletion: {}", secure.error().message));
  }
  if (auto deleted =
          exec_batch(db, "DELETE FROM settings WHERE " + migrations::retired_credential_predicate("key"));
      !deleted) {
    return std::unexpected(fmt::format("cannot retire the OAuth credentials: {}", deleted.error().message));
  }
  // The count belongs to the latest completed INSERT, UPDATE or DELETE on this connection, so no
  // other write may come between the DELETE and this call.
  return sqlite3_changes64(db);
}

void retire_snapshot_credentials(const std::filesystem::path& folder, fs::FsOps& files) {
  auto names = files.list_folder(folder);
  if (!names) return;

  std::size_t retired = 0;
  for (const std::string& name : *names) {
    // The UTF-8 check comes first, so the name parser is given only valid text; files with other
    // names are never opened.
    if (!utf8::is_valid(name) || !parse_snapshot_file_name(name)) continue;
    const std::filesystem::path path = folder / name;
    // An entry that cannot be read is skipped; the pass goes on with the next one.
    if (!files.link_metadata(path)) continue;

    // The outcome has three cases: an error is reported, true is counted, and false passes
    // silently. With five snapshots of which one fails, two change and two hold no such rows, one
    // failure line is printed and the summary says 2.
    const auto outcome = retire_in_file(path, files);
    if (!outcome) {
      write_stderr_line(fmt::format(
          "[snapshots] could not retire the dead OAuth credentials from {}: {}. Leaving that snapshot as it is and "
          "continuing.",
          path_display_text(path), outcome.error()));
    } else if (*outcome) {
      ++retired;
    }
  }
  if (retired > 0) {
    write_stderr_line(
        fmt::format("[snapshots] retired dead OAuth credentials from {} existing snapshot(s) in {}", retired,
                    path_display_text(folder)));
  }
}

}  // namespace palisor::db
