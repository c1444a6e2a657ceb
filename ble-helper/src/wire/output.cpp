/*
 * Turns errno values into error records and writes a whole buffer to a descriptor, looping over
 * partial and interrupted writes.
 */
#include "wire/output.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace palisor::ble_helper::wire {

IoError os_error(int code) {
  char buffer[256];
  const char* text = strerror_r(code, buffer, sizeof buffer);  // the GNU form answers the text
  return IoError{code, fmt::format("{} (os error {})", text, code)};
}

std::expected<void, IoError> FdOutput::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) return std::unexpected(IoError{0, "failed to write whole buffer"});
    // A short write is no error: if 10 bytes are offered and 4 accepted, the loop goes round with
    // the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace palisor::ble_helper::wire
