// Lines read from a child's output pipe with a bounded line length: bytes up to "\n", the "\n"
// and one "\r" before it removed, a last line without "\n" still delivered. A line longer than
// the bound is cut to its first `keep_bytes` and marked overlong the moment it passes the bound:
// the memory it held is given back then, to the system too, and the rest of it is dropped as it
// arrives, so a child that writes without line breaks costs at most the bound once and nothing
// after it. (Past 1 MiB a line's buffer is made the bound's size at once: with the 64 MiB bound
// of standard output that is a mapping of its own, resident only as far as written, which its
// free unmaps, whichever thread's malloc arena it came through.) A line handed on keeps at most
// twice its length as room, so lines queued behind a slow consumer cost what they are. Reads go
// through a PipeReader (8192 bytes a read), so the stream also ends with the child
// (child_io/pipe_reader). One reader at a time; waits take a limit of the injectable clock.
#pragma once

#include "child_io/pipe_reader.hpp"
#include "core/channel.hpp"
#include "platform/clock/clock.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace palisor::child_io {

// The bound of a standard-output line of the long-lived children (64 MiB).
inline constexpr std::size_t kStdoutLineBound = 64u * 1024 * 1024;

struct SourceLine {
  std::string text;      // the bytes of the line (its first keep_bytes when overlong)
  bool overlong = false;
};

class LineSource {
 public:
  // Takes ownership of `fd` (closed by the destructor). With `end_at_overlong`, a line that
  // passes the bound is handed out (cut, marked overlong) as soon as it does, and the stream ends
  // there, as a read failure would end it: for a child that writes without line breaks.
  LineSource(int fd, std::size_t max_bytes, std::size_t keep_bytes, bool end_at_overlong = false,
             process::EndSignal end = {});
  LineSource(const LineSource&) = delete;
  LineSource& operator=(const LineSource&) = delete;

  // The next line; closed at the end of the stream or on a read error (every later call too);
  // timed out when `limit` of the clock's time passes first (the partial line stays buffered).
  WaitOutcome<SourceLine> next(clock::Clock& clock, std::optional<clock::Duration> limit);

  // The bytes the source holds now (its buffers' capacities), for tests and benchmarks.
  std::size_t held_bytes() const { return buffer_.capacity() + line_.capacity(); }

 private:
  // Moves the bytes of buffer_ into the current line up to a line feed; true when a line ended.
  bool take_from_buffer();
  void append_to_line(const char* bytes, std::size_t count);
  SourceLine finish_line();

  PipeReader pipe_;
  std::size_t max_bytes_;
  std::size_t keep_bytes_;
  std::string buffer_;        // read but not yet consumed
  std::size_t buffer_pos_ = 0;
  std::string line_;          // the current line so far
  bool overlong_ = false;     // the current line passed max_bytes_
  bool at_end_ = false;
  bool end_at_overlong_ = false;
};

// The next stdout line of a child as a wait outcome: a line that is not valid UTF-8 counts as a
// read error, so it ends the stream (closed), as end of stream and read errors do.
WaitOutcome<SourceLine> recv_child_line(LineSource& source, clock::Clock& clock,
                                        std::optional<clock::Duration> limit);

}  // namespace palisor::child_io
