// The rate at which one child program's lines enter the program's log: at most kChildLogRecords
// records and kChildLogBytes bytes of their text in each window of kChildLogWindow on the caller's
// clock. What passes it is counted, not written, and the count is given back once, with the first
// record of a later window or at the end of the child's streams, so a child that floods cannot
// rotate the program's own records out of the log. Any thread (one lock).
#pragma once

#include "platform/clock/clock.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace palisor {

inline constexpr std::size_t kChildLogRecords = 100;
inline constexpr std::size_t kChildLogBytes = 64u * 1024;
inline constexpr std::chrono::seconds kChildLogWindow{10};

class ChildLogRate {
 public:
  struct Admission {
    bool write = false;                    // the record goes into the log
    std::optional<std::uint64_t> left_out;  // lines counted since the last report: report them first
  };

  // One record of `bytes` bytes of text at `now`.
  Admission admit(clock::SteadyTime now, std::size_t bytes);
  // The lines counted and not yet reported (the child's streams ended); nothing when none.
  std::optional<std::uint64_t> take_left_out();

 private:
  std::mutex mutex_;
  std::optional<clock::SteadyTime> window_start_;
  std::size_t records_ = 0;
  std::size_t bytes_ = 0;
  std::uint64_t left_out_ = 0;
};

// The record of `count` lines left out: "{count} lines left out (more than 100 lines or 64 KiB in
// 10 s)".
std::string child_lines_left_out(std::uint64_t count);

}  // namespace palisor
