/*
 * Measures a download's recent bytes against a minimum rate. received and stalled both call
 * advance first, which moves a ring of time slots up to the given moment; received then adds to
 * the current slot, and stalled sums the ring and compares it with the floor's bytes for one
 * window.
 */
#include "http_client/stall_floor.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace palisor::http_client {
namespace {

constexpr std::size_t kSlots = 10;

std::string rate_text(std::uint64_t bytes_per_second) {
  if (bytes_per_second != 0 && bytes_per_second % 1024 == 0) return fmt::format("{} KiB/s", bytes_per_second / 1024);
  return fmt::format("{} bytes/s", bytes_per_second);
}

std::string window_text(std::chrono::milliseconds window) {
  if (window.count() % 1000 == 0) return fmt::format("{}s", window.count() / 1000);
  return fmt::format("{}ms", window.count());
}

}  // namespace

std::string stall_reading(const StallFloor& floor) {
  return fmt::format("under {} for {}", rate_text(floor.bytes_per_second), window_text(floor.window));
}

// A 30 s window gives slots of 3 s. The 1 ms minimum keeps the width above zero for windows under
// 10 ms, since advance divides by it.
StallWatch::StallWatch(const StallFloor& floor, Time start)
    : floor_(floor),
      start_(start),
      width_(std::max<std::chrono::steady_clock::duration>(floor.window / kSlots, std::chrono::milliseconds(1))),
      slots_(kSlots + 1, 0) {}

// A negative window counts as 0. The shipped floor gives 1024 * 30000 / 1000 = 30720 bytes.
std::uint64_t StallFloor::window_bytes() const {
  const auto millis = static_cast<std::uint64_t>(std::max<std::int64_t>(window.count(), 0));
  return bytes_per_second * millis / 1000;
}

void StallWatch::advance(Time now) {
  const std::int64_t slot = now <= start_ ? 0 : (now - start_) / width_;
  // A reading from the same slot or an earlier one clears nothing, so time that steps back can't
  // erase counted bytes.
  if (slot <= current_) return;
  const auto count = static_cast<std::int64_t>(slots_.size());
  // The tenths that passed since the last reading start empty (all of them after a long gap).
  const std::int64_t cleared = std::min<std::int64_t>(slot - current_, count);
  for (std::int64_t i = 1; i <= cleared; ++i) slots_[static_cast<std::size_t>((current_ + i) % count)] = 0;
  current_ = slot;
}

void StallWatch::received(std::uint64_t bytes, Time now) {
  advance(now);
  heard_ = heard_ || bytes > 0;
  auto& slot = slots_[static_cast<std::size_t>(current_ % static_cast<std::int64_t>(slots_.size()))];
  // Stops at the maximum, as a wrapped count would look like a stall.
  slot = bytes > UINT64_MAX - slot ? UINT64_MAX : slot + bytes;
}

bool StallWatch::stalled(Time now) {
  advance(now);
  if (now - start_ < floor_.window) return false;
  std::uint64_t sum = 0;
  for (std::uint64_t bytes : slots_) sum = bytes > UINT64_MAX - sum ? UINT64_MAX : sum + bytes;
  return sum < floor_.window_bytes();
}

}  // namespace palisor::http_client
