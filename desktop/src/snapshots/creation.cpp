#include "snapshots/creation.hpp"

#include "db/custody.hpp"
#include "db/retire_credentials.hpp"
#include "db/statements.hpp"
#include "snapshots/snapshot_files.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>

namespace palisor::snapshots {
namespace {

constexpr auto kStepPause = std::chrono::milliseconds(25);

// Removes the staging name (and its companions) on every way out of create_snapshot; after a
// publication the data stays reachable under the published name.
class StagingFileGuard {
 public:
  StagingFileGuard(std::filesystem::path path, fs::FsOps& fs) : path_(std::move(path)), fs_(fs) {}
  StagingFileGuard(const StagingFileGuard&) = delete;
  StagingFileGuard& operator=(const StagingFileGuard&) = delete;
  ~StagingFileGuard() { remove_file_quietly(path_, fs_); }

 private:
  std::filesystem::path path_;
  fs::FsOps& fs_;
};

SnapshotOutcome failed(std::string message) {
  return SnapshotOutcome{SnapshotOutcome::Kind::Failed, {}, std::move(message)};
}

// The online copy from the live connection into the staging connection, 64 pages a step; it ends
// with kSnapshotStopped when the stop is asked before the last step.
std::expected<void, std::string> copy_database(db::Connection& source, db::Connection& target, clock::Clock& clock,
                                               const std::stop_token& stop) {
  sqlite3_backup* backup = sqlite3_backup_init(target.handle(), "main", source.handle(), "main");
  if (backup == nullptr) {
    return std::unexpected(fmt::format("Backup init failed: {}", sqlite3_errmsg(target.handle())));
  }
  std::expected<void, std::string> result;
  for (;;) {
    const int rc = sqlite3_backup_step(backup, kBackupStepPages);
    if (rc == SQLITE_DONE) break;
    const int primary = rc & 0xff;
    if (primary == SQLITE_OK || primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
      // Give the live database's writers room between steps.
      clock.sleep_for(kStepPause);
      if (!stop.stop_requested()) continue;
      result = std::unexpected(std::string(kSnapshotStopped));
      break;
    }
    result = std::unexpected(fmt::format("Backup failed: {}", db::SqlError::from_sqlite(target.handle(), rc).message));
    break;
  }
  sqlite3_backup_finish(backup);
  return result;
}

// Drops the retired e-mail and calendar credentials from a staged pre-migration copy.
std::expected<void, std::string> prepare_pre_migration_copy(db::Connection& staging) {
  auto has_settings = db::has_settings_table(staging.handle());
  if (!has_settings) {
    return std::unexpected(fmt::format("Cannot inspect staged pre-migration snapshot: {}", has_settings.error()));
  }
  if (!*has_settings) return {};
  if (auto retired = db::retire_oauth_credentials(staging.handle()); !retired) {
    return std::unexpected(fmt::format("Cannot retire OAuth credentials from staged snapshot: {}", retired.error()));
  }
  return {};
}

// The copy keeps the live file's WAL header; in rollback-journal mode, opening the snapshot later
// (validation, restore) creates no "-wal" or "-shm" file beside it.
std::expected<void, std::string> leave_wal_mode(db::Connection& staging) {
  auto mode = db::query_text(staging.handle(), "PRAGMA journal_mode = DELETE");
  if (!mode) return std::unexpected(fmt::format("Cannot take the snapshot out of WAL mode: {}", mode.error().message));
  if (*mode != "delete") {
    return std::unexpected(fmt::format("Cannot take the snapshot out of WAL mode (journal_mode is still {})", *mode));
  }
  return {};
}

// Flushes the complete staging file before it gets its final name.
std::expected<void, std::string> flush_staging_file(const std::filesystem::path& staging, fs::FsOps& fs) {
  auto file = fs.open(staging, fs::OpenOptions{.read = true, .write = true, .create = false});
  if (!file) return std::unexpected(os_error_text(file.error()));
  if (auto synced = fs.sync_file(*file); !synced) return std::unexpected(os_error_text(synced.error()));
  if (auto closed = fs.close(*file); !closed) return std::unexpected(os_error_text(closed.error()));
  return {};
}

}  // namespace

std::expected<void, std::string> check_free_space(std::uint64_t database_size, std::uint64_t available) {
  const std::uint64_t needed = database_size > std::numeric_limits<std::uint64_t>::max() - kFreeSpaceHeadroom
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : database_size + kFreeSpaceHeadroom;
  if (available < needed) {
    // Whole MB rounded up: a database of a few KB still needs room, never "0 MB".
    const std::uint64_t whole_mb = database_size / 1'048'576 + (database_size % 1'048'576 != 0 ? 1 : 0);
    return std::unexpected(
        fmt::format("Not enough free disk space for a backup ({} MB needed plus headroom).", whole_mb));
  }
  return {};
}

SnapshotOutcome create_snapshot(const std::filesystem::path& live_db, const std::filesystem::path& folder,
                                const db::SnapshotKind& kind, const SnapshotIo& io, const std::stop_token& stop) {
  auto metadata = io.fs.metadata(live_db);
  if (!metadata) return failed(fmt::format("Cannot stat database: {}", os_error_text(metadata.error())));
  auto available = io.fs.free_space(folder);
  if (!available) return failed(fmt::format("Cannot check free space: {}", os_error_text(available.error())));
  if (auto room = check_free_space(metadata->size, *available); !room) return failed(std::move(room.error()));

  // The live database read through a connection of our own; it is also the clock of the stamps.
  auto source = db::open_keyed_connection(live_db, db::OpenMode::ReadOnly, db::KeySource::installed());
  if (!source) {
    return failed(fmt::format("Cannot open database for backup: {}", db::open_error_message(source.error())));
  }
  auto stamp = db::snapshot_stamp(source->handle(), 0);
  if (!stamp) return failed(std::move(stamp.error()));
  const std::filesystem::path staging = folder / temp_sibling_name(db::snapshot_file_name(kind, *stamp));

  // Declared before the staging connection, so that the connection is closed before the guard
  // removes the file; armed only once this call has created the file.
  std::optional<StagingFileGuard> guard;
  // The open creates the empty staging file through io.fs (exclusive, owner-only, no link
  // followed) before the copy writes into it, and removes it through io.fs when the key fails.
  auto target = db::open_keyed_connection(staging, db::OpenMode::CreateNew, db::KeySource::installed(), io.fs);
  if (!target) return failed(fmt::format("Cannot create snapshot file: {}", db::open_error_message(target.error())));
  guard.emplace(staging, io.fs);

  if (auto copied = copy_database(*source, *target, io.clock, stop); !copied) {
    if (stop.stop_requested()) return SnapshotOutcome{SnapshotOutcome::Kind::Stopped, {}, std::string(kSnapshotStopped)};
    return failed(std::move(copied.error()));
  }
  if (auto journal = leave_wal_mode(*target); !journal) return failed(std::move(journal.error()));
  if (kind.tag == db::SnapshotKind::Tag::PreMigration) {
    if (auto prepared = prepare_pre_migration_copy(*target); !prepared) return failed(std::move(prepared.error()));
  }
  (void)target->close();  // its writes are committed: an unclean close cannot leave data unwritten

  if (auto flushed = flush_staging_file(staging, io.fs); !flushed) return failed(std::move(flushed.error()));
  auto published = publish_snapshot(*source, folder, kind, staging, io.fs);
  if (!published) return failed(std::move(published.error()));
  if (auto flushed = flush_published_file(*published, io.fs); !flushed) {
    return SnapshotOutcome{SnapshotOutcome::Kind::DurabilityUnconfirmed, *published, std::move(flushed.error())};
  }
  return SnapshotOutcome{SnapshotOutcome::Kind::Published, *published, {}};
}

std::string snapshot_outcome_text(const SnapshotOutcome& outcome) {
  switch (outcome.kind) {
    case SnapshotOutcome::Kind::DurabilityUnconfirmed:
      return fmt::format(
          "The snapshot could not be confirmed as durably saved ({}). The complete snapshot was kept at {}.",
          outcome.message, outcome.path.string());
    case SnapshotOutcome::Kind::Failed:
    case SnapshotOutcome::Kind::Stopped:
    case SnapshotOutcome::Kind::Published:
      break;
  }
  return outcome.message;
}

std::expected<std::filesystem::path, std::string> publish_snapshot(db::Connection& clock_connection,
                                                                   const std::filesystem::path& folder,
                                                                   const db::SnapshotKind& kind,
                                                                   const std::filesystem::path& staging,
                                                                   fs::FsOps& fs) {
  for (int offset = 0; offset < kCandidateNames; ++offset) {
    auto stamp = db::snapshot_stamp(clock_connection.handle(), offset);
    if (!stamp) return std::unexpected(std::move(stamp.error()));
    const std::filesystem::path candidate = folder / db::snapshot_file_name(kind, *stamp);
    auto linked = fs.hard_link(staging, candidate);
    if (linked) return candidate;
    if (linked.error().error_number() != EEXIST) {
      return std::unexpected(fmt::format("Cannot create snapshot file: {}", os_error_text(linked.error())));
    }
  }
  return std::unexpected("Could not find an unused snapshot filename; refusing to overwrite an existing backup.");
}

}  // namespace palisor::snapshots
