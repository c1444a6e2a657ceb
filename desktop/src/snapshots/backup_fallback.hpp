// The current-process fallback of automatic-backup outcomes: a table in memory, keyed by the
// application data folder, that keeps a failure (and the last-daily value to show) visible while
// the state file cannot be written. Safe from any thread; its lock is held only inside the table
// operations and never together with the state-file lock.
#pragma once

#include "snapshots/state_file.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

namespace palisor::snapshots {

// What a failure record does to `lastDailyUnix`: keep it, clear it, or set a time.
struct LastDailyOverride {
  enum class Kind { Keep, None, Time };
  Kind kind = Kind::Keep;
  std::uint64_t time = 0;  // Time only

  static LastDailyOverride keep() { return {Kind::Keep, 0}; }
  static LastDailyOverride none() { return {Kind::None, 0}; }
  static LastDailyOverride at(std::uint64_t unix_secs) { return {Kind::Time, unix_secs}; }
  bool operator==(const LastDailyOverride&) const = default;
};

struct FallbackEntry {
  std::filesystem::path folder;  // the empty path when the folder could not be determined
  AutomaticBackupFailure failure;
  LastDailyOverride last_daily;
};

// Exclusive access to the table for as long as it lives.
class FallbackGuard {
 public:
  FallbackGuard(std::unique_lock<std::mutex> lock, std::vector<FallbackEntry>& entries)
      : lock_(std::move(lock)), entries_(entries) {}

  // A copy of the entry for this folder (paths compared component by component), if any.
  std::optional<FallbackEntry> find(const std::filesystem::path& folder) const;
  std::vector<FallbackEntry>& entries() const { return entries_; }

 private:
  std::unique_lock<std::mutex> lock_;
  std::vector<FallbackEntry>& entries_;
};

// The table's lock; taken inside the operations below and by readers of the empty-path entry.
FallbackGuard lock_automatic_backup_fallback();

// Inserts the entry for `folder` (the empty path when none), replacing an existing one whole.
void record_automatic_backup_fallback(const std::optional<std::filesystem::path>& folder,
                                      const AutomaticBackupFailure& failure, LastDailyOverride last_daily);

// Removes the entry for `folder`, if there is one.
void forget_automatic_backup_fallback(const std::filesystem::path& folder);

// The state as the automatic backup and the status command see it: the file's state with this
// folder's fallback entry applied (the empty-path entry never is). Takes no state-file lock.
SnapshotState load_snapshot_state_with_fallback(const std::filesystem::path& folder, fs::FsOps& fs = fs::real_fs());

}  // namespace palisor::snapshots
