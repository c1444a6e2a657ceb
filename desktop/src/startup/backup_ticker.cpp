/*
 * Hands each beat's work to the runtime's blocking pool; the program's ticker copies app and io
 * into its closure, which outlives the starting call.
 */
#include "startup/backup_ticker.hpp"

#include "snapshots/daily_backup.hpp"

namespace palisor::startup {

Periodic start_backup_ticker(Runtime& runtime, std::function<void()> beat) {
  return runtime.every_after_end(kFirstBackupBeat, kBackupBeatGap, std::move(beat), Pool::Blocking);
}

Periodic start_automatic_backup_ticker(const AppHandle& app, const snapshots::SnapshotIo& io) {
  return start_backup_ticker(app.runtime(), [app, io] { snapshots::automatic_backup_tick(app, io); });
}

}  // namespace palisor::startup
