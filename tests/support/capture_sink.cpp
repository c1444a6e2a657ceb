// The in-memory log sink of the tests.
#include "capture_sink.hpp"

namespace palisor::testing {

void CaptureSink::write(const logging::Record& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<logging::Record> CaptureSink::records() const {
  // The copy is made under the lock, so a caller can walk it while other threads keep writing.
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> CaptureSink::messages(logging::Level level, std::string_view target) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : records_) {
    // The level must be equal, not merely at least as severe, and the target must match in full.
    if (r.level == level && r.target == target) out.push_back(r.message);
  }
  return out;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

ScopedCapture::ScopedCapture(logging::Filter filter) : sink_(std::make_shared<CaptureSink>()) {
  logging::install(sink_, std::move(filter));
}

// Leaves no sink installed, even if another was there before.
ScopedCapture::~ScopedCapture() { logging::install(nullptr, {}); }

}  // namespace palisor::testing
