// Standard input as the line loop sees it: a blocking source of lines split at LF (the LF
// removed), read through an 8192-byte buffer. A line longer than 16 MiB is refused as it arrives:
// its bytes up to the next LF are discarded, never held. Used from one blocking thread at a time.
#pragma once

#include "wire/output.hpp"

#include <cstddef>
#include <string>
#include <variant>

namespace palisor::ble_helper::helper {

inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

struct Line {
  std::string bytes;  // without its LF; not yet checked for UTF-8
};
struct LineTooLong {};
struct EndOfInput {};
using ReadItem = std::variant<Line, LineTooLong, EndOfInput, wire::IoError>;

class LineSource {
 public:
  virtual ~LineSource() = default;
  // Blocks for the next item; after EndOfInput or an error the source is not read again.
  virtual ReadItem next() = 0;
};

// A descriptor (standard input in the program); a last line without LF is still a line.
class FdLineSource final : public LineSource {
 public:
  explicit FdLineSource(int fd, std::size_t max_line = kMaxLineBytes) : fd_(fd), max_line_(max_line) {}
  ReadItem next() override;

 private:
  int fd_;
  std::size_t max_line_;
  char buffer_[8192];
  std::size_t start_ = 0;  // unread bytes are buffer_[start_, end_)
  std::size_t end_ = 0;
  bool ended_ = false;
};

}  // namespace palisor::ble_helper::helper
