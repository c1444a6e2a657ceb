// The reading end of a child's output pipe, read in pieces until the end of the stream, a read
// failure, or the end of the child: once the child has ended (its end signal fires) the bytes the
// pipe already holds are read, at most kDrainAfterEnd of them, and the stream ends there, whoever
// else still holds the pipe open (something the child started and left behind). One reader at a
// time; waits take a limit of the injectable clock.
#pragma once

#include "core/channel.hpp"
#include "platform/clock/clock.hpp"
#include "platform/process/long_lived_child.hpp"

#include <cstddef>
#include <optional>

namespace palisor::child_io {

// The bytes that the readers of child_io take from a pipe at a time.
inline constexpr std::size_t kPipeReadBytes = 8192;

// The most a reader takes from the pipe after its child has ended.
inline constexpr std::size_t kDrainAfterEnd = 1024 * 1024;

class PipeReader {
 public:
  // Takes ownership of `fd` (made non-blocking, closed by the destructor). Without an end signal
  // the stream ends only at its end of file.
  explicit PipeReader(int fd, process::EndSignal end = {});
  ~PipeReader();
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Up to `capacity` bytes into `buffer`: their count as the item, closed at the end of the
  // stream (also a read error, or the child's end once the drain is done; every later call too),
  // timed out when `limit` passes first.
  WaitOutcome<std::size_t> read_some(char* buffer, std::size_t capacity, clock::Clock& clock,
                                     std::optional<clock::Duration> limit);

 private:
  int fd_;
  process::EndSignal end_;
  bool at_end_ = false;
  bool draining_ = false;       // the child has ended: what the pipe holds, then the end
  std::size_t drained_ = 0;     // bytes read since the child ended
};

}  // namespace palisor::child_io
