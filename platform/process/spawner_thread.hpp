// The one thread that forks every child of this program. A child's death signal
// (PR_SET_PDEATHSIG) follows the thread that forked it, not the process, so children are forked
// on a thread that lives as long as the program: a child started from a pool thread that later
// ends would otherwise be killed with that thread. Any thread may hand work to it.
#pragma once

#include <functional>

namespace palisor::process {

// Runs `fork_step` on the spawner thread and waits until it has returned. Keep it short: the
// fork and what must happen on the forking thread (the parent's side of the start) only.
void on_spawner_thread(const std::function<void()>& fork_step);

// Ignores SIGPIPE for the whole process (once), so that a write to a child that has gone fails
// with EPIPE instead of ending the program. Every writer to a child's pipe calls it first.
void ignore_broken_pipe_signal();

}  // namespace palisor::process
