/*
 * Remembers in memory, per data folder, the last automatic-backup failure and lays it over the
 * state loaded from disk. Recording, forgetting and looking up go through a guard that owns the
 * table's mutex. The table lasts as long as the process and is never written out here.
 */
#include "snapshots/backup_fallback.hpp"

#include <algorithm>

namespace palisor::snapshots {
namespace {

struct Table {
  std::mutex mutex;
  std::vector<FallbackEntry> entries;
};

Table& table() {
  static Table instance;
  return instance;
}

}  // namespace

std::optional<FallbackEntry> FallbackGuard::find(const std::filesystem::path& folder) const {
  for (const FallbackEntry& entry : entries_) {
    if (entry.folder == folder) return entry;
  }
  return std::nullopt;
}

// The mutex isn't recursive: a thread still holding a guard must not call the functions below,
// which lock it again.
FallbackGuard lock_automatic_backup_fallback() {
  Table& t = table();
  return FallbackGuard(std::unique_lock<std::mutex>(t.mutex), t.entries);
}

void record_automatic_backup_fallback(const std::optional<std::filesystem::path>& folder,
                                      const AutomaticBackupFailure& failure, LastDailyOverride last_daily) {
  const std::filesystem::path key = folder.value_or(std::filesystem::path());
  const FallbackGuard guard = lock_automatic_backup_fallback();
  auto& entries = guard.entries();
  // Erase and insert share one guard, so no reader sees a gap and a folder has at most one entry.
  std::erase_if(entries, [&](const FallbackEntry& entry) { return entry.folder == key; });
  entries.push_back(FallbackEntry{key, failure, last_daily});
}

void forget_automatic_backup_fallback(const std::filesystem::path& folder) {
  const FallbackGuard guard = lock_automatic_backup_fallback();
  std::erase_if(guard.entries(), [&](const FallbackEntry& entry) { return entry.folder == folder; });
}

SnapshotState load_snapshot_state_with_fallback(const std::filesystem::path& folder, fs::FsOps& fs) {
  SnapshotState state = load_snapshot_state(folder, fs);
  if (folder.empty()) return state;
  // The entry is copied out so the lock is released before the state is changed.
  std::optional<FallbackEntry> entry;
  {
    const FallbackGuard guard = lock_automatic_backup_fallback();
    entry = guard.find(folder);
  }
  if (!entry) return state;
  state.automatic_backup_failure = entry->failure;
  // The failure is replaced in every case; only the last-daily time depends on the kind.
  switch (entry->last_daily.kind) {
    case LastDailyOverride::Kind::Keep: break;
    case LastDailyOverride::Kind::None: state.last_daily_unix.reset(); break;
    case LastDailyOverride::Kind::Time: state.last_daily_unix = entry->last_daily.time; break;
  }
  return state;
}

}  // namespace palisor::snapshots
