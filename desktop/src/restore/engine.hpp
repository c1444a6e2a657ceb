// The restore engine of the main window: re-checks the staged contents, builds and verifies the
// candidate and takes the pre-restore snapshot while the live connection is still open and
// untouched, then checkpoints and closes the live connection, installs the candidate and opens
// it. The result says how far the live database was touched. Runs on its caller's thread; takes
// no lock.
#pragma once

#include "core/io_ports.hpp"
#include "db/connection.hpp"
#include "db/database_key.hpp"
#include "restore/install.hpp"
#include "restore/staging.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

namespace palisor::restore {

struct PerformRestoreError {
  enum class Kind {
    NotStarted,  // the live database was not touched; `live` holds the live connection, still open
    Stopped,     // the live connection was closed, the database file not replaced
    Installed,   // the restored file is in place, but not usable or not confirmed on disk
  };
  Kind kind = Kind::NotStarted;
  std::string message;
  db::Connection live;
  std::optional<std::filesystem::path> snapshot;  // Installed: the pre-restore snapshot, if one was taken
  bool durability_unconfirmed = false;            // Installed only
};

// Whether the staging file still holds exactly what was previewed (identity, size and SHA-256);
// kRestoreStopped once `stop` is asked.
std::expected<void, std::string> verify_staged_restore_contents(RestoreStaging& staging,
                                                                const std::stop_token& stop = {});

// A built and verified candidate, ready to be installed; dropping it deletes the candidate.
struct PreparedRestore {
  RestoreCandidate candidate;
  CandidateGuard guard;
  std::filesystem::path candidate_path;
};

// The first half of a restore, run before the live connection is touched: the candidate beside
// `live_db`, built and verified from the staging; answers the failure text (kRestoreStopped once
// `stop` is asked during the copy).
std::expected<PreparedRestore, std::string> prepare_restore(const std::filesystem::path& live_db,
                                                            RestoreStaging& staging,
                                                            const db::SecretText* passphrase,
                                                            const IoPorts& io = {},
                                                            const std::stop_token& stop = {});

// The safety copy of the live database at `live_db` in `snapshots_dir`, taken through a connection
// of its own while nobody writes to the database: the published snapshot's path, none when there
// is no live file, or the failure text (the live database is untouched either way; kRestoreStopped
// when the stop asked of `stop` ended the copy).
std::expected<std::optional<std::filesystem::path>, std::string> take_pre_restore_snapshot(
    const std::filesystem::path& live_db, const std::filesystem::path& snapshots_dir, const IoPorts& io = {},
    const std::stop_token& stop = {});

// The second half, the only one that touches the live database: checkpoints and closes `live`,
// installs the prepared candidate and opens it. `snapshot` is the pre-restore snapshot, named in
// the failures after the swap.
std::expected<db::Connection, PerformRestoreError> install_prepared_restore(db::Connection live, PreparedRestore prepared,
                                                                            const std::filesystem::path& live_db,
                                                                            const std::optional<std::filesystem::path>& snapshot,
                                                                            const IoPorts& io = {});

// All of it: replaces the live database at `live_db` with the staged backup; answers the restored database's
// connection. `passphrase` is the key that opened the staging, or null for this computer's key.
std::expected<db::Connection, PerformRestoreError> perform_restore(db::Connection live,
                                                                   const std::filesystem::path& live_db,
                                                                   RestoreStaging& staging,
                                                                   const std::filesystem::path& snapshots_dir,
                                                                   const db::SecretText* passphrase,
                                                                   const IoPorts& io = {});

}  // namespace palisor::restore
