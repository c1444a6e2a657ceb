// validate_prose over prose of 1,000, 10,000 and 100,000 sentences against one record of 200
// narrative entries: the time per sentence should stay flat as the prose grows. The floor is one
// scan of each of the two patterns (numbers, clock times) over the same 100,000-sentence text;
// the ratio counter is validate_prose's time over the floor's. Two shapes of prose whose run of
// terminators ends no sentence, at 256 Ki, 512 Ki and 1 Mi terminators: the time must double with
// the run (the fitted complexity is printed after each).
#include "bench/iterations.hpp"
#include "prompts/validate_prose.hpp"
#include "prompts/validation_patterns.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace {

using palisor::ai_inputs::ValidateProseInput;

// Sentences of the usual kinds: a backed and an unbacked clock time, a number, a quotation, a
// decimal, an abbreviation, and one clock time to the second.
std::string sentence(int i) {
  switch (i % 6) {
    case 0: return "At 9:" + std::to_string(10 + i % 40) + " the student left the seat during reading. ";
    case 1: return "The teacher said \"Sit down. Now.\" and the student returned after " + std::to_string(i % 9) + " prompts. ";
    case 2: return "The score was 3.5 points, e.g. on the second worksheet! ";
    case 3: return "Between 9:05 and 9:20 he raised his hand " + std::to_string(i % 13) + " times? ";
    case 4: return "A peer laughed at 9:05:40 and the class went on. ";
    default: return "Room 12 stayed quiet for the rest of the period. ";
  }
}

std::string prose(int sentences) {
  std::string text;
  for (int i = 0; i < sentences; ++i) text += sentence(i);
  return text;
}

ValidateProseInput input_for(int sentences) {
  ValidateProseInput input;
  input.prose = prose(sentences);
  input.narrative_entries.emplace();
  for (int i = 0; i < 200; ++i) {
    input.narrative_entries->push_back(
        {i * 15.0, std::nullopt, "left the seat " + std::to_string(i % 9) + " times at 9:" + std::to_string(10 + i % 40), {}});
  }
  input.session_notes = "Reading group after lunch; 3 adults present.";
  input.resolved_elapsed_sec = 2700;
  input.observation_date = "May 6, 2024";
  input.observation_time = "9:00 to 9:45 AM";
  return input;
}

double seconds_of(const std::chrono::steady_clock::duration& d) { return std::chrono::duration<double>(d).count(); }

void BM_ValidateProse(benchmark::State& state) {
  const int sentences = static_cast<int>(state.range(0));
  const ValidateProseInput input = input_for(sentences);
  std::size_t flags = 0;
  for (auto _ : state) {
    auto result = palisor::prompts::validate_prose(input);
    if (!result) state.SkipWithError(result.error().c_str());
    flags = result->flags.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["flags"] = static_cast<double>(flags);
  if (sentences == 0) return;
  state.counters["us_per_sentence"] = benchmark::Counter(
      static_cast<double>(sentences) * 1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// Arg 0 is the record alone: its gathering is the fixed part of every call.
BENCHMARK(BM_ValidateProse)->Arg(0)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Both pattern scans over the whole text, timed against validate_prose on the same input; best of
// five runs of each.
void BM_ValidateProseAgainstOneScan(benchmark::State& state) {
  const ValidateProseInput input = input_for(100'000);
  double best_check = 1e300;
  double best_scan = 1e300;
  for (auto _ : state) {
    for (int run = 0; run < 5; ++run) {
      auto start = std::chrono::steady_clock::now();
      auto numbers = palisor::prompts::patterns::number().find_all(input.prose);
      auto clocks = palisor::prompts::patterns::clock_time().find_all(input.prose);
      benchmark::DoNotOptimize(numbers);
      benchmark::DoNotOptimize(clocks);
      best_scan = std::min(best_scan, seconds_of(std::chrono::steady_clock::now() - start));
      start = std::chrono::steady_clock::now();
      auto result = palisor::prompts::validate_prose(input);
      benchmark::DoNotOptimize(result);
      best_check = std::min(best_check, seconds_of(std::chrono::steady_clock::now() - start));
    }
  }
  state.counters["check_ms"] = best_check * 1e3;
  state.counters["scan_ms"] = best_scan * 1e3;
  state.counters["ratio"] = best_check / best_scan;
}
BENCHMARK(BM_ValidateProseAgainstOneScan)->Iterations(palisor::bench::iterations(1))->Unit(benchmark::kMillisecond);

// "a" + "!"×n + "x": another character follows the run; or a straight quotation left open before
// "."×n + " tail": white space follows, but the quotation is open.
std::string unended_run(bool open_quote, std::size_t n) {
  if (open_quote) return "\"" + std::string(n, '.') + " tail";
  return "a" + std::string(n, '!') + "x";
}

void BM_ValidateProseUnendedRun(benchmark::State& state, bool open_quote) {
  const auto n = static_cast<std::size_t>(state.range(0));
  ValidateProseInput input;
  input.prose = unended_run(open_quote, n);
  std::size_t flags = 0;
  for (auto _ : state) {
    auto result = palisor::prompts::validate_prose(input);
    if (!result) state.SkipWithError(result.error().c_str());
    flags = result->flags.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["flags"] = static_cast<double>(flags);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.prose.size()));
  state.SetComplexityN(static_cast<std::int64_t>(n));
}
BENCHMARK_CAPTURE(BM_ValidateProseUnendedRun, bangs_then_letter, false)
    ->RangeMultiplier(2)->Range(1 << 18, 1 << 20)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_ValidateProseUnendedRun, points_in_open_quote, true)
    ->RangeMultiplier(2)->Range(1 << 18, 1 << 20)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace
