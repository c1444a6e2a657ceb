// A process id that no process holds any more, for tests of leftovers named after their writer's
// process: a child that has exited and been reaped. Test thread only.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace palisor::testing {

pid_t ended_process_id();

// Whether the process has ended: gone, or a zombie nobody has reaped yet.
bool process_ended(pid_t pid);
// Waits until process_ended, at most `limit`; whether it ended.
bool wait_until_ended(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace palisor::testing
