// Whether a process id names a process that still exists, for deciding whether a temporary file
// named after its writer's process id belongs to a writer that is gone, and whether one runs or
// stands stopped. Any thread.
#pragma once

#include <optional>
#include <string>

namespace palisor::process {

// True while a process with this id exists (also one of another user, or one that has ended but
// is not yet reaped); false for an id no process holds, and for an id below 1.
bool process_exists(long pid);

// What tells this run of a process from a later process that reuses its id: the time it started,
// in clock ticks since the boot (field "starttime" of /proc/<pid>/stat), also while it ends and
// is not yet reaped; nothing once no process holds the id, or where it cannot be read.
std::optional<std::string> process_start_token(long pid);

// Whether the process with this id is stopped, by a signal (SIGSTOP, SIGTSTP, …) or by a tracer,
// and does nothing until it is continued; false for one that runs, waits or is gone.
bool process_stopped(long pid);

// This process's id.
long own_process_id();
// This process's effective user id.
unsigned own_user_id();

}  // namespace palisor::process
