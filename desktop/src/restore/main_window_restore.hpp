// The installing restores of the main window (confirm_restore, restore_managed_snapshot), each in
// its backup turn (snapshots/backup_turns.hpp), which it waits for in the order it asked, holding
// no thread: the candidate is built and verified while the live database stays in use; then
// the main database is marked unavailable ("db-unavailable"), so its data commands are refused at
// once, the commands that hold it are let finish and the pre-restore snapshot is taken; only then,
// under the main connection's lock, is the live connection swapped for a placeholder while the
// engine swaps the files, and the slot receives the restored connection ("db-restored"), the live
// or reopened one (mark cleared), or none (mark set to the failure, "db-unavailable").
#pragma once

#include "core/app_handle.hpp"
#include "core/io_ports.hpp"
#include "db/state.hpp"
#include "restore/pending_restore.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace palisor::restore {

// What a restore installs once its turn comes, and what runs once it has succeeded (before
// "db-restored" is emitted).
struct RestoreRequest {
  TakenRestore taken;
  std::function<void()> after;
};
using RestoreDone = std::function<void(std::expected<void, std::string>)>;

// One installing restore, holding no thread while it waits: on `app`'s blocking pool `prepare`
// (whose failure answers at once) and the check that the staged file still holds what was
// previewed; then its place in `state`'s backup turns; in its turn, on the blocking pool, the
// installation. `done` gets the answer (kRestoreStopped when the program's stop comes before the
// turn). `label` names the jobs for a bounded shutdown.
void restore_in_turn(const AppHandle& app, std::shared_ptr<db::DbState> state,
                     std::function<std::expected<RestoreRequest, std::string>()> prepare, IoPorts io,
                     RestoreDone done, std::string label);

// The preparation of restore_managed_snapshot: stages and checks the managed snapshot `file_name`.
std::expected<RestoreRequest, std::string> prepare_managed_snapshot_restore(const AppHandle& app, db::DbState& state,
                                                                            const std::string& file_name,
                                                                            const IoPorts& io);

}  // namespace palisor::restore
