// What a child's stdin writer tells its supervisor about the pipe: since when it has had bytes
// that the pipe did not take. A full line queue alone says only that lines come faster than the
// child reads; a child is hung when, besides, its pipe has taken nothing for a while
// (kStalledPipeBound). Written by the writer's thread, read by any.
#pragma once

#include "platform/clock/clock.hpp"

#include <chrono>
#include <mutex>
#include <optional>

namespace palisor::child_io {

// How long a pipe may take no byte while the line queue is full before its child counts as hung.
inline constexpr std::chrono::seconds kStalledPipeBound{5};

class WriterProgress {
 public:
  // The writer has bytes to write from `now` on (a line taken while idle).
  void busy_from(clock::SteadyTime now);
  // The pipe took bytes at `now`.
  void took(clock::SteadyTime now);
  // Every line taken has been written.
  void idle();

  // Since when the pipe has taken nothing of bytes waiting for it; nothing while idle.
  std::optional<clock::SteadyTime> stalled_since() const;
  // Whether the pipe has taken nothing for at least kStalledPipeBound at `now`.
  bool stalled_at(clock::SteadyTime now) const;

 private:
  mutable std::mutex mutex_;
  std::optional<clock::SteadyTime> since_;
};

}  // namespace palisor::child_io
