// Making one managed snapshot: an online copy of the live database into a staging file of the
// snapshot folder, flushed, then published under a free snapshot name by a hard link, so that a
// snapshot name never names an incomplete copy and never replaces a file. Blocking: run it on the
// blocking pool or in start-up code. It takes no lock of DbState; callers serialise the jobs. The
// copy asks the program's stop between its steps, so an exit ends it within one step.
#pragma once

#include "db/connection.hpp"
#include "db/snapshot_names.hpp"
#include "snapshots/snapshot_io.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

namespace palisor::snapshots {

inline constexpr std::uint64_t kFreeSpaceHeadroom = 2'147'483'648ull;  // 2 GiB beyond the database size
inline constexpr int kBackupStepPages = 64;
inline constexpr int kCandidateNames = 60;  // stamps "now" + 0 … 59 seconds
inline constexpr std::string_view kSnapshotStopped = "Palisor is closing, so the snapshot was not made.";

// The result of create_snapshot.
struct SnapshotOutcome {
  enum class Kind {
    Published,              // `path` is the new snapshot
    Failed,                 // `message` says why; no file exists under a snapshot name
    DurabilityUnconfirmed,  // `path` is complete and stays, but flushing it failed (`message`)
    Stopped,                // the program's stop came first (`message` is kSnapshotStopped); as Failed
  };
  Kind kind = Kind::Failed;
  std::filesystem::path path;
  std::string message;
};

// Copies the live database at `live_db` into a new snapshot of `kind` in `folder`; a stop asked
// of `stop` before the copy is done ends it as Stopped (the default token never asks).
SnapshotOutcome create_snapshot(const std::filesystem::path& live_db, const std::filesystem::path& folder,
                                const db::SnapshotKind& kind, const SnapshotIo& io = {},
                                const std::stop_token& stop = {});

// The user-facing text of an outcome that was not published.
std::string snapshot_outcome_text(const SnapshotOutcome& outcome);

// Whether `available` bytes leave room for a copy of `database_size` bytes plus the headroom;
// answers the refusal text otherwise.
std::expected<void, std::string> check_free_space(std::uint64_t database_size, std::uint64_t available);

// Links `staging` into `folder` under the first free snapshot name of `kind`, the stamps read from
// `clock_connection`; answers the published path. Never replaces an existing file.
std::expected<std::filesystem::path, std::string> publish_snapshot(db::Connection& clock_connection,
                                                                   const std::filesystem::path& folder,
                                                                   const db::SnapshotKind& kind,
                                                                   const std::filesystem::path& staging,
                                                                   fs::FsOps& fs = fs::real_fs());

}  // namespace palisor::snapshots
