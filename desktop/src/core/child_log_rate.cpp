#include "core/child_log_rate.hpp"

#include <fmt/format.h>

namespace palisor {

ChildLogRate::Admission ChildLogRate::admit(clock::SteadyTime now, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  Admission admission;
  if (!window_start_ || now - *window_start_ >= kChildLogWindow) {
    window_start_ = now;
    records_ = 0;
    bytes_ = 0;
    if (left_out_ > 0) admission.left_out = std::exchange(left_out_, 0);
  }
  if (records_ < kChildLogRecords && bytes_ + bytes <= kChildLogBytes) {
    ++records_;
    bytes_ += bytes;
    admission.write = true;
  } else {
    ++left_out_;
  }
  return admission;
}

std::optional<std::uint64_t> ChildLogRate::take_left_out() {
  std::lock_guard lock(mutex_);
  if (left_out_ == 0) return std::nullopt;
  return std::exchange(left_out_, 0);
}

std::string child_lines_left_out(std::uint64_t count) {
  return fmt::format("{} lines left out (more than {} lines or {} KiB in {} s)", count, kChildLogRecords,
                     kChildLogBytes / 1024, kChildLogWindow.count());
}

}  // namespace palisor
