// This copy's side of single-instance handling as it ends. Once an exit is allowed the copy notes
// that it is ending (startup/ending_note), with the folders its unfinished copies wait on, so a
// later start that finds its locks held says so instead of pointing to a window. At an end that
// leaves jobs running (a destination that hangs holds one of its threads), the copy lets go of the
// databases' instance lock first where nothing of it uses the databases any more. Main thread.
#pragma once

#include "core/app_handle.hpp"
#include "platform/fs/fs_ops.hpp"

namespace palisor::app_exit {

// Writes the note when this copy holds the instance lock (its databases or its recovery window);
// a note that cannot be written is logged.
void note_ending(const AppHandle& app, fs::FsOps& files);

// Removes the note of a copy that ended in time, before its instance lock goes with its state.
void forget_ending(const AppHandle& app, fs::FsOps& files);

// When no backup work, restore or command holds the databases, closes them for good (they stay
// locked within this process to its end), lets the instance lock go and removes the note, and
// answers true; the single-instance lock is the caller's to let go then. Otherwise nothing is let
// go and the note stays.
bool let_go_of_databases(const AppHandle& app, fs::FsOps& files);

}  // namespace palisor::app_exit
