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

void WriterProgress::idle() {
  std::lock_guard lock(mutex_);
  since_.reset();
}

std::optional<clock::SteadyTime> WriterProgress::stalled_since() const {
  std::lock_guard lock(mutex_);
  return since_;
}

bool WriterProgress::stalled_at(clock::SteadyTime now) const {
  const auto since = stalled_since();
  return since && now - *since >= kStalledPipeBound;
}

}  // namespace palisor::child_io
