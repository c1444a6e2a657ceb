// The installing restores of the main window (confirm_restore, restore_managed_snapshot), under
// the backup lock: the candidate is built and verified while the live database stays in use; then
// the main database is marked unavailable ("db-unavailable"), so its data commands are refused at
// once, the commands that hold it are let finish and the pre-restore snapshot is taken; only then,
// under the main connection's lock, is the live connection swapped for a placeholder while the
// engine swaps the files, and the slot receives the restored connection ("db-restored"), the live
// or reopened one (mark cleared), or none (mark set to the failure, "db-unavailable").
// Blocking; run on a task.
#pragma once

#include "core/app_handle.hpp"
#include "core/io_ports.hpp"
#include "db/state.hpp"
#include "restore/pending_restore.hpp"

#include <expected>
#include <functional>
#include <string>

namespace palisor::restore {

// Installs the taken restore over the main database of `state`; answers the failure text. `after`
// runs once a restore succeeded, before "db-restored" is emitted.
std::expected<void, std::string> install_taken_restore(const AppHandle& app, db::DbState& state, TakenRestore taken,
                                                       const IoPorts& io = {},
                                                       const std::function<void()>& after = {});

// restore_managed_snapshot: stages, checks and installs the managed snapshot `file_name`.
std::expected<void, std::string> restore_managed_snapshot(const AppHandle& app, db::DbState& state,
                                                          const std::string& file_name, const IoPorts& io = {});

}  // namespace palisor::restore
