// The holder's end: the steps of an end that only the copy holding the data folder's instance lock
// takes, each behind the one test `instance_lock_folder`. Once an exit is allowed the holder notes
// that it is ending (startup/ending_note), with the folders its unfinished copies wait on, so a
// later start that finds its locks held says so instead of pointing to a window; it sweeps the
// dictation leftovers; and at an end that leaves jobs running (a destination that hangs holds one
// of its threads), it lets go of the databases' instance lock first where nothing of it uses the
// databases any more. A copy without the lock (a recovery window beside a running or ending copy,
// a start that could not take it) takes none of these steps: what they touch is the holder's.
// Main thread, but for the sweep, which runs on the thread that stops the children.
#pragma once

#include "core/app_handle.hpp"
#include "platform/fs/fs_ops.hpp"

#include <filesystem>
#include <optional>

namespace palisor::app_exit {

// The data folder whose instance lock this copy holds now (through its databases or its recovery
// window), or nothing.
std::optional<std::filesystem::path> instance_lock_folder(const AppHandle& app);

// Writes the note when this copy holds the instance lock; a note that cannot be written is
// logged.
void note_ending(const AppHandle& app, fs::FsOps& files);

// Removes the note of a copy that ended in time, before its instance lock goes with its state.
void forget_ending(const AppHandle& app, fs::FsOps& files);

// Sweeps the dictation leftovers of the data folder when this copy holds its instance lock: a
// recording there may be another copy's, still being read.
void sweep_leftovers_at_end(const AppHandle& app);

// When this copy holds the instance lock and no backup work, restore or command holds the
// databases, closes them for good (they stay locked within this process to its end), lets the
// instance lock go and removes the note, and answers true; the single-instance lock is the
// caller's to let go then. Otherwise nothing is let go and the note stays.
bool let_go_of_databases(const AppHandle& app, fs::FsOps& files);

}  // namespace palisor::app_exit
