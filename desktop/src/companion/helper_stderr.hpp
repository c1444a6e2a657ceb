// The helper's standard error and its records in the log: a line is cut as it streams (its first
// bytes held, the rest only counted), so a line of any length costs a few KiB; every record of
// the helper (its standard-error lines, its "log" and "error" events) passes the helper's
// ChildLogRate. The logger runs on one blocking-pool thread per helper instance; the record
// writer is called from it and from the stdout reader.
#pragma once

#include "core/child_log_rate.hpp"
#include "core/logging.hpp"
#include "platform/clock/clock.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace palisor::companion {

// One line as it arrives in pieces: leading and trailing Unicode white space left out as
// trim_white_space leaves it out, the first `keep` bytes (whole characters) held, the bytes
// after them counted. One thread.
class StreamedLine {
 public:
  explicit StreamedLine(std::size_t keep) : keep_(keep) {}

  // The next bytes of the line, without its line feed.
  void take(std::string_view bytes);

  struct Finished {
    std::string kept;           // the trimmed line's first bytes
    std::uint64_t left_out = 0;  // the trimmed line's bytes after them
    bool valid = true;          // the whole line was UTF-8
  };
  // The line so far, ended; the next take() starts a new line.
  Finished finish();

 private:
  void take_character(std::string_view character);

  std::size_t keep_;
  std::string partial_;  // the start of a character split between two pieces
  std::string kept_;
  std::uint64_t left_out_ = 0;
  std::uint64_t trailing_space_ = 0;  // bytes of the white space that ends the line so far
  bool leading_ = true;               // nothing but white space so far
  bool valid_ = true;
};

// Writes one of the helper's records ("[palisor-ble-helper] " and `text`) at `level` if the rate
// admits it; first, once, the count of the lines the rate left out since the last report.
void write_helper_record(ChildLogRate& rate, clock::SteadyTime now, logging::Level level, std::string_view text);
// The count of left-out lines not yet reported, as its own record (a stream of the helper ended).
void report_helper_lines_left_out(ChildLogRate& rate);

// Logs every standard-error line of the helper (owning `fd`), trimmed, quoted and cut as
// quoted_for_log cuts it, until the stream ends, fails or holds a line that is not UTF-8.
void run_helper_stderr_logger(int fd, clock::Clock& clock, std::shared_ptr<ChildLogRate> rate);

}  // namespace palisor::companion
