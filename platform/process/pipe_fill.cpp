/*
 * Reads the count with FIONREAD into an int, rejecting failures and negatives before the unsigned
 * cast.
 */
#include "platform/process/pipe_fill.hpp"

#include <sys/ioctl.h>

namespace palisor::process {

std::optional<std::size_t> pipe_fill(int fd) {
  int held = 0;
  if (::ioctl(fd, FIONREAD, &held) != 0 || held < 0) return std::nullopt;
  return static_cast<std::size_t>(held);
}

}  // namespace palisor::process
