/*
 * Splits a descriptor's bytes into lines, keeping what a read brought beyond one LF for the next
 * call.
 */
#include "helper/line_source.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace palisor::ble_helper::helper {

ReadItem FdLineSource::next() {
  std::string line;
  bool too_long = false;
  for (;;) {
    if (start_ == end_) {
      if (ended_) break;
      const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
      if (n < 0) {
        // A signal that interrupts the read before any byte came is no input error, so the read is
        // repeated.
        if (errno == EINTR) continue;
        return wire::os_error(errno);
      }
      start_ = 0;
      end_ = static_cast<std::size_t>(n);
      if (n == 0) {
        ended_ = true;
        break;
      }
    }
    const char* from = buffer_ + start_;
    const auto* lf = static_cast<const char*>(std::memchr(from, '\n', end_ - start_));
    const std::size_t take = lf != nullptr ? static_cast<std::size_t>(lf - from) : end_ - start_;
    if (!too_long) {
      // Tested before the append, so line never exceeds max_line_: with a limit of 10, 8 bytes
      // held and 3 more switch to discarding.
      if (line.size() + take > max_line_) {
        too_long = true;
        std::string().swap(line);
      } else {
        line.append(from, take);
      }
    }
    start_ += take;
    if (lf != nullptr) {
      // Steps over the LF, or the next call would find it again and return an empty line.
      ++start_;
      if (too_long) return LineTooLong{};
      return Line{std::move(line)};
    }
  }
  if (too_long) return LineTooLong{};
  if (!line.empty()) return Line{std::move(line)};
  return EndOfInput{};
}

}  // namespace palisor::ble_helper::helper
