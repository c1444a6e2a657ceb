#include "platform/process/process_liveness.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace palisor::process {

bool process_exists(long pid) {
  if (pid < 1 || pid > std::numeric_limits<pid_t>::max()) return false;
  // Signal 0 only asks: EPERM means a process of someone else holds the id.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

long own_process_id() { return static_cast<long>(::getpid()); }

unsigned own_user_id() { return static_cast<unsigned>(::geteuid()); }

}  // namespace palisor::process
