// The recovery window's restore (startup_confirm_restore): installs a previewed backup over a main
// database that would not open, after setting the current file aside for support; when the key
// was lost, keys the backup with a new key (stored only just before the install, withdrawn when the
// install does not happen) and moves the old snapshots folder aside; then opens the database and
// finishes the start so that the main window replaces the recovery window. Blocking: runs on the
// runtime's blocking pool, one restore at a time (RecoveryState::restore_running).
#pragma once

#include "core/app_handle.hpp"
#include "restore/outcomes.hpp"
#include "startup/recovery_state.hpp"

#include <expected>
#include <string_view>

namespace palisor::startup {

inline constexpr std::string_view kRecoveryFolderName = "recovery";

// The whole command: the window check, the one-at-a-time admission, the restore and the answer
// for a restore whose work stopped unexpectedly ("unknown"). Answers nothing on success.
std::expected<void, restore::RecoveryRestoreError> confirm_recovery_restore(const AppHandle& app,
                                                                            std::string_view window_label,
                                                                            std::string_view token);

// The restore itself, once admitted.
std::expected<void, restore::RecoveryRestoreError> run_recovery_restore(const AppHandle& app, RecoveryState& state,
                                                                        std::string_view token);

}  // namespace palisor::startup
