// What a child's stdin writer tells its supervisor about the pipe: since when it has had bytes
// that the pipe neither took nor drained, and how much of the input the child has been seen to
// read. A pipe takes a write only once a whole page is free, so a child that reads a few bytes at
// a time is seen by the pipe's fill falling (platform/process/pipe_fill), not by the writes. A
// full line queue alone says only that lines come faster than the child reads; a child is hung
// when, besides, its pipe has shown no progress for a while (kStalledPipeBound). Written by the
// writer's thread, read by any.
#pragma once

#include "platform/clock/clock.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace palisor::child_io {

// How long a pipe may show no progress while the line queue is full before its child counts as hung.
inline constexpr std::chrono::seconds kStalledPipeBound{5};

class WriterProgress {
 public:
  // The writer has bytes to write from `now` on (a line taken while idle).
  void busy_from(clock::SteadyTime now);
  // The pipe took bytes at `now`.
  void took(clock::SteadyTime now);
  // The pipe held `fill` bytes at `now` of the `written` bytes written into it so far: the child
  // has read the rest. A read since the last look is progress.
  void measured(clock::SteadyTime now, std::uint64_t written, std::uint64_t fill);
  // Every line taken has been written.
  void idle();

  // Since when the pipe has shown no progress with bytes waiting for it; nothing while idle.
  std::optional<clock::SteadyTime> stalled_since() const;
  // Whether the pipe has shown no progress for at least kStalledPipeBound at `now`.
  bool stalled_at(clock::SteadyTime now) const;
  // The bytes of the input the child is known to have read (never more than it read: the
  // count of the last look at the pipe).
  std::uint64_t read_bytes() const;

 private:
  mutable std::mutex mutex_;
  std::optional<clock::SteadyTime> since_;
  std::uint64_t read_ = 0;
};

}  // namespace palisor::child_io
