// The wall-clock seconds some work takes, for benchmarks that time a run against a floor
// inside one iteration. Any thread.
#pragma once

#include <chrono>
#include <functional>

namespace palisor::bench {

inline double seconds_of(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace palisor::bench
