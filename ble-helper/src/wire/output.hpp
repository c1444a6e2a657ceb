// Standard output as the writer task sees it: a blocking port that writes all of a buffer (the
// helper writes straight to the descriptor, so a completed write is also flushed), and the I/O
// error it fails with. The port is used from one blocking thread at a time.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace palisor::ble_helper::wire {

struct IoError {
  int os_code = 0;      // errno, or 0 for a write that made no progress
  std::string message;  // the display text
  friend bool operator==(const IoError&, const IoError&) = default;
};

// The display text of an operating-system error: its message and "(os error N)".
IoError os_error(int code);

class OutputPort {
 public:
  virtual ~OutputPort() = default;
  // Writes every byte and flushes; a write that accepts no bytes is "failed to write whole buffer".
  virtual std::expected<void, IoError> write_all(std::string_view bytes) = 0;
};

// A descriptor (standard output in the program); retries interrupted writes.
class FdOutput final : public OutputPort {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  std::expected<void, IoError> write_all(std::string_view bytes) override;

 private:
  int fd_;
};

}  // namespace palisor::ble_helper::wire
