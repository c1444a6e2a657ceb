// The floor of the child-program benchmarks: one line written to an echo child (/bin/cat) and read
// back whole, through the same kind of pipes the programs' children get. Benchmark thread only.
#pragma once

#include "platform/process/long_lived_child.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace palisor::bench {

inline void echo_pipe_round_trips(benchmark::State& bench, const std::string& line) {
  auto child = process::spawn_long_lived({"/bin/cat", std::nullopt, false, true});
  if (!child) {
    bench.SkipWithError(child.error().message.c_str());
    return;
  }
  const int in = (*child)->take_stdin();
  const int out = (*child)->take_stdout();
  std::vector<char> buffer(line.size() + 64);
  for (auto _ : bench) {
    (void)!::write(in, line.data(), line.size());
    std::size_t got = 0;
    while (got < line.size()) {
      const ssize_t n = ::read(out, buffer.data(), buffer.size());
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(in);
  ::close(out);
}

}  // namespace palisor::bench
