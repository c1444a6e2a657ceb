// Whether a process id names a process that still exists, for deciding whether a temporary file
// named after its writer's process id belongs to a writer that is gone. Any thread.
#pragma once

namespace palisor::process {

// True while a process with this id exists (also one of another user, or one that has ended but
// is not yet reaped); false for an id no process holds, and for an id below 1.
bool process_exists(long pid);

// This process's id.
long own_process_id();
// This process's effective user id.
unsigned own_user_id();

}  // namespace palisor::process
