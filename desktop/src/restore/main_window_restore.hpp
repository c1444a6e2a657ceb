// The installing restores of the main window (confirm_restore, restore_managed_snapshot): the
// candidate is built and verified while the live database stays in use, then, under the backup
// lock and the main connection's lock, the live connection is swapped for a placeholder, the
// engine installs the candidate and the slot receives the restored, the reopened or no usable
// connection, with "db-restored" or "db-unavailable". Blocking; run on a task.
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
