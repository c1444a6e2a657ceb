// The helper's standard error and its records in the log: a line is cut as it streams (its first
// bytes held, the rest only counted), so a line of any length costs a few KiB; bytes that are not
// UTF-8 are logged as U+FFFD. Every record that the helper causes (its standard-error lines, its
// events, the program's records about its lines) passes the helper's ChildLogRate, its error
// reports and the program's failure records about it through the rate's reserve. The logger runs
// on a thread of its own per helper instance (child_io); the writers are called from it, from the
// stdout reader and from whoever sends the helper a line.
#pragma once

#include "core/app_handle.hpp"
#include "core/child_log_rate.hpp"
#include "core/logging.hpp"
#include "platform/clock/clock.hpp"
#include "platform/process/long_lived_child.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::companion {

// One line as it arrives in pieces: leading and trailing Unicode white space left out as
// trim_white_space leaves it out, the first `keep` bytes (whole characters) held, the bytes
// after them counted. A sequence that is no UTF-8 character (its maximal subpart) is held as it
// came and counts as one character that is not white space; quoted_for_log writes it as U+FFFD.
// One thread.
class StreamedLine {
 public:
  explicit StreamedLine(std::size_t keep) : keep_(keep) {}

  // The next bytes of the line, without its line feed.
  void take(std::string_view bytes);

  struct Finished {
    std::string kept;           // the trimmed line's first bytes
    std::uint64_t left_out = 0;  // the trimmed line's bytes after them
    bool valid = true;          // the whole line was UTF-8 (else `kept` holds the bad bytes)
  };
  // The line so far, ended; the next take() starts a new line.
  Finished finish();

 private:
  void take_run(std::string_view bytes);
  void take_character(std::string_view character, bool well_formed = true);

  std::size_t keep_;
  std::string partial_;  // the start of a character split between two pieces
  std::string kept_;
  std::uint64_t left_out_ = 0;
  std::uint64_t trailing_space_ = 0;  // bytes of the white space that ends the line so far
  bool leading_ = true;               // nothing but white space so far
  bool valid_ = true;
};

// Writes one of the helper's records ("[palisor-ble-helper] " and `text`) at `level` if the rate
// admits it as chatter; first, once, the counts of the records the rate left out since the last
// report.
void write_helper_record(ChildLogRate& rate, clock::SteadyTime now, logging::Level level, std::string_view text);
// The counts of left-out records not yet reported, as records of their own (a stream of the
// helper ended).
void report_helper_lines_left_out(ChildLogRate& rate);
// Writes one report of left-out records: Warn, "[palisor-ble-helper] " and `text`, past the rate.
void write_helper_left_out(std::string_view text);

// While it lives, every record that the calling thread writes counts as one the helper caused:
// it passes the helper's rate (the bridge's), drawing on what `budget` says. Without a registered
// bridge it changes nothing. Made and ended on one thread; an inner scope holds until it ends.
class HelperRecordScope {
 public:
  HelperRecordScope(const AppHandle& app, ScopeBudget budget);
  HelperRecordScope(const HelperRecordScope&) = delete;
  HelperRecordScope& operator=(const HelperRecordScope&) = delete;

 private:
  std::shared_ptr<ChildLogRate> rate_;  // kept alive while the scope refers to it
  std::optional<ChildRecordScope> scope_;
};

// Logs every standard-error line of the helper (owning `fd`), trimmed, quoted and cut as
// quoted_for_log cuts it, until the stream ends or fails; a line that is not UTF-8 is logged with
// U+FFFD for its bad bytes and the lines after it are read as before.
void run_helper_stderr_logger(int fd, clock::Clock& clock, std::shared_ptr<ChildLogRate> rate,
                              process::EndSignal end = {});

}  // namespace palisor::companion
