// A process id that no process holds any more, for tests of leftovers named after their writer's
// process: a child that has exited and been reaped. Test thread only.
#pragma once

#include <sys/types.h>

namespace palisor::testing {

pid_t ended_process_id();

}  // namespace palisor::testing
