// One line on standard error as a benchmark enters a phase of its set-up, so a long set-up is
// never silent; Google Benchmark's own table goes to standard output. Main thread only.
#pragma once

#include <cstdio>
#include <string_view>

namespace palisor::bench {

inline void phase(std::string_view text) {
  std::fprintf(stderr, "-- %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

}  // namespace palisor::bench
