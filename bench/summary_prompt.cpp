// render_summary_prompt of one session with 2,000 entries of each kind (log notes, ABC entries,
// narrative entries, duration and latency entries, intervals) and an activity log, rendered from
// the observation block the summary command composes. Both methods that take the timeline path
// with the most work: an interval session (per-activity figures) and an anecdotal one (stamps).
#include "prompt_library/summary/observation_data.hpp"
#include "prompt_library/summary/summary_prompt.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using palisor::ai_inputs::SummaryPromptInput;

constexpr int kEntries = 2000;

// Builds the whole input in memory with no randomness, so every run renders the same prompt. Only
// `method` differs between the benchmarks, which lets their times be compared.
SummaryPromptInput session(std::string method) {
  SummaryPromptInput input;
  input.config.student_name = "Sam Lee";
  input.config.method = std::move(method);
  input.config.interval_sec = 10;
  input.config.date = "2024-03-05";
  input.config.time = "8:00 AM to 1:34 PM";
  input.config.behaviors = {{"Off-task", "Eyes off work"}, {"Call-out", std::nullopt}};
  input.stats = {{40.0, 800, 2000, std::nullopt, std::nullopt}, {10.0, 200, 2000, std::nullopt, std::nullopt}};
  // 2,000 intervals of 10 s make 20,000 s, or 5 h 33 min 20 s, which fits the clock range in
  // `config.time`. Change `kEntries` or `interval_sec` and these have to follow.
  input.duration = kEntries * 10.0;
  // These lists are optionals: each must hold an empty list before the loop pushes through `->`,
  // which is undefined on an empty optional.
  input.data.emplace();
  input.log_entries.emplace();
  input.abc_entries.emplace();
  input.narrative_entries.emplace();
  input.duration_entries.emplace();
  input.latency_entries.emplace();
  input.activity_log.emplace();
  for (int i = 0; i < kEntries; ++i) {
    const double t = i * 10.0;
    // Flips every 100 entries: 0 to 99 are reading, 100 to 199 math, and so on.
    const bool reading = (i / 100) % 2 == 0;
    // One row per interval with one flag per behavior, in the order of `config.behaviors`. The
    // first flag is set in about two thirds of the reading rows and a fifth of the math rows.
    input.data->push_back(palisor::Json::array({reading ? i % 3 != 0 : i % 5 == 0, i % 10 == 0}));
    input.log_entries->push_back({"Looked away from the board & drew " + std::to_string(i), std::nullopt,
                                  std::vector<std::string>{"off-task"}, t + 1, t + 2});
    input.abc_entries->push_back({{"Off-task"}, "left seat", palisor::ai_inputs::AbcTag{{{"demand"}}, "asked to read"},
                                  std::nullopt, t, std::nullopt, std::nullopt, std::nullopt});
    input.narrative_entries->push_back({"Walked to the window " + std::to_string(i), t + 3, t + 4,
                                        std::vector<std::string>{"movement"}});
    // Lengths cycle from 5 to 11 s, so some entries overlap the next: entry 6 runs from 60 to 71,
    // while entry 7 starts at 70.
    input.duration_entries->push_back({"Off-task", 5.0 + i % 7, t, t + 5.0 + i % 7, t});
    input.latency_entries->push_back(
        {"Off-task", 2.0 + i % 4, i % 9 == 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    // One activity per block of 100 entries, 20 in all, each 1,000 s long and touching the next: i
    // = 100 gives math from 1,000 to 2,000.
    if (i % 100 == 0) input.activity_log->push_back({reading ? "reading" : "math", std::nullopt, t, t + 1000, t, t + 1000});
  }
  input.session_notes = "Sub teacher today.\nQuiet room.";
  return input;
}

// The observation block is rendered once, before the loop, so the time covers
// `render_summary_prompt` alone.
void run(benchmark::State& state, const SummaryPromptInput& input) {
  const std::string working = "[intro]\n" + palisor::prompt_library::summary::render_observation_data(
                                                palisor::prompt_library::summary::summary_view(input)) +
                              "[footer]";
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto prompt = palisor::prompt_library::summary::render_summary_prompt(working, input);
    if (!prompt) state.SkipWithError(prompt.error().c_str());
    // `SkipWithError` does not leave the loop body, so the result is tested again before its size
    // is read.
    bytes = prompt ? prompt->size() : 0;
    benchmark::DoNotOptimize(prompt);
  }
  state.counters["prompt_bytes"] = static_cast<double>(bytes);
}

void BM_SummaryPromptInterval(benchmark::State& state) { run(state, session("PARTIAL_INTERVAL")); }
void BM_SummaryPromptAnecdotal(benchmark::State& state) { run(state, session("ANECDOTAL")); }
// Renders the observation block inside the loop too; set against BM_SummaryPromptInterval, the
// extra time is roughly that block's cost.
void BM_ObservationBlockAndSummary(benchmark::State& state) {
  const SummaryPromptInput input = session("PARTIAL_INTERVAL");
  for (auto _ : state) {
    auto prompt = palisor::prompt_library::summary::render_summary_prompt(
        palisor::prompt_library::summary::render_observation_data(palisor::prompt_library::summary::summary_view(input)),
        input);
    benchmark::DoNotOptimize(prompt);
  }
}

BENCHMARK(BM_SummaryPromptInterval)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SummaryPromptAnecdotal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ObservationBlockAndSummary)->Unit(benchmark::kMillisecond);

}  // namespace
