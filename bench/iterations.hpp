// The iteration count of a benchmark that fixes its own: the count asked for in a measuring run,
// one when the suite's run of every benchmark (tests/scripts/bench_once.sh) sets PALISOR_BENCH_ONCE
// to show only that each benchmark still runs. Read once, at registration.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace palisor::bench {

inline benchmark::IterationCount iterations(benchmark::IterationCount count) {
  return std::getenv("PALISOR_BENCH_ONCE") != nullptr ? 1 : count;
}

}  // namespace palisor::bench
