/*
 * Holds one stall stamp and one rising count of bytes read under a single mutex; progress moves
 * the stamp forward, idling clears it.
 */
#include "child_io/writer_progress.hpp"

namespace palisor::child_io {

void WriterProgress::busy_from(clock::SteadyTime now) {
  std::lock_guard lock(mutex_);
  if (!since_) since_ = now;
}

void WriterProgress::took(clock::SteadyTime now) {
  std::lock_guard lock(mutex_);
  since_ = now;
}

void WriterProgress::measured(clock::SteadyTime now, std::uint64_t written, std::uint64_t fill) {
  // Unsigned: a larger fill would wrap the subtraction below.
  if (fill > written) return;
  std::lock_guard lock(mutex_);
  // With 100 written, fills of 40 then 30 raise the count from 60 to 70.
  if (written - fill <= read_) return;
  read_ = written - fill;
  // Bytes drained while idle start no stamp.
  if (since_) since_ = now;
}

void WriterProgress::idle() {
  std::lock_guard lock(mutex_);
  since_.reset();
}

std::optional<clock::SteadyTime> WriterProgress::stalled_since() const {
  std::lock_guard lock(mutex_);
  return since_;
}

bool WriterProgress::stalled_at(clock::SteadyTime now) const {
  // Takes no lock itself, since stalled_since() locks the non-recursive mutex.
  const auto since = stalled_since();
  return since && now - *since >= kStalledPipeBound;
}

std::uint64_t WriterProgress::read_bytes() const {
  std::lock_guard lock(mutex_);
  return read_;
}

}  // namespace palisor::child_io
