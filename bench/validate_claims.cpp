// validate_claim_list of 200 claims against a record of 2,000 entries, on both paths: narrative
// entries (each claim cites two entries and carries a quote, a clock reference and a number) and
// interval notes with ABC entries (every claim's quote searched in all record texts). Then one
// claim whose quote "ab"×n + "c" nearly matches everywhere in a record text "ab"×2n, on both
// paths, at n of 64 Ki, 128 Ki and 256 Ki (a record text of 1 MiB): the time must double with n
// (the fitted complexity is printed after each).
#include "prompts/validate_claims.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using palisor::ai_inputs::Claim;
using palisor::ai_inputs::ValidateClaimsInput;

constexpr int kEntries = 2000;
constexpr int kClaims = 200;

std::string entry_text(int i) {
  return "Student " + std::to_string(i) + " left the seat during reading and returned after " +
         std::to_string(i % 7 + 2) + " prompts; the teacher said \"sit down\" twice";
}

// Claims of the usual kinds: an event with a quote, a temporal claim over two entries, a
// quantitative claim, and a causal claim that the record does not back.
std::vector<Claim> claims() {
  std::vector<Claim> list;
  for (int c = 0; c < kClaims; ++c) {
    const std::uint64_t first = static_cast<std::uint64_t>(c * 9 % kEntries) + 1;
    switch (c % 4) {
      case 0:
        list.push_back({"At 0:" + std::to_string(10 + c % 40) + " the student left the seat during reading", "obs",
                        "event", std::vector<std::uint64_t>{first}, "0:10 \u2014 left the seat during reading [behavior]"});
        break;
      case 1:
        list.push_back({"Shortly after, the student always returned after " + std::to_string(first % 7 + 2) +
                            " prompts.",
                        "obs", "temporal", std::vector<std::uint64_t>{first, first + 1}, "returned after"});
        break;
      case 2:
        list.push_back({"The student left the seat 3 times in 45 minutes", "obs", "quantitative", std::nullopt,
                        std::nullopt});
        break;
      default:
        list.push_back({"It proves the student left because the task was hard", "obs", "event",
                        std::vector<std::uint64_t>{first}, "left the seat"});
        break;
    }
  }
  return list;
}

ValidateClaimsInput narrative_input() {
  ValidateClaimsInput input;
  input.claims = claims();
  input.narrative_entries.emplace();
  for (int i = 0; i < kEntries; ++i) {
    input.narrative_entries->push_back({i * 10.0, std::nullopt, entry_text(i), {"transition", "peer"}});
  }
  input.session_notes = "Reading group after lunch; 3 adults present.";
  input.resolved_elapsed_sec = 2700;
  input.observation_date = "May 6, 2024";
  input.observation_time = "9:00-9:45";
  return input;
}

ValidateClaimsInput notes_input() {
  ValidateClaimsInput input;
  input.claims = claims();
  input.log_entries.emplace();
  input.abc_entries.emplace();
  for (int i = 0; i < kEntries; ++i) {
    input.log_entries->push_back({static_cast<std::uint32_t>(i * 3), entry_text(i)});
    input.abc_entries->push_back({"Left the seat " + std::to_string(i), "Asked to read aloud", "Teacher prompt"});
  }
  input.stats.emplace();
  input.stats->push_back(palisor::Json{{"occurred", 3}, {"total", 45}, {"pct", 6.7}});
  input.session_notes = "Reading group after lunch.";
  return input;
}

void run(benchmark::State& state, const ValidateClaimsInput& input) {
  std::size_t kept = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ValidateClaimsInput copy = input;
    state.ResumeTiming();
    auto result = palisor::prompts::validate_claim_list(std::move(copy));
    kept = result.validated.size();
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * kClaims);
  state.counters["kept"] = static_cast<double>(kept);
}

void BM_ValidateClaims_NarrativeEntries(benchmark::State& state) { run(state, narrative_input()); }
void BM_ValidateClaims_IntervalNotes(benchmark::State& state) { run(state, notes_input()); }

BENCHMARK(BM_ValidateClaims_NarrativeEntries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateClaims_IntervalNotes)->Unit(benchmark::kMillisecond);

ValidateClaimsInput near_miss_input(bool narrative, std::size_t n) {
  std::string quote;
  for (std::size_t i = 0; i < n; ++i) quote += "ab";
  quote += "c";
  std::string record_text;
  for (std::size_t i = 0; i < 2 * n; ++i) record_text += "ab";
  ValidateClaimsInput input;
  input.claims.push_back({"The student left the seat", "obs", "event", std::vector<std::uint64_t>{1}, quote});
  if (narrative) {
    input.narrative_entries.emplace();
    input.narrative_entries->push_back({10.0, std::nullopt, record_text, {}});
  } else {
    input.abc_entries.emplace();
    input.abc_entries->push_back({record_text, std::nullopt, std::nullopt});
  }
  return input;
}

void BM_ValidateClaimsNearMissQuote(benchmark::State& state, bool narrative) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const ValidateClaimsInput input = near_miss_input(narrative, n);
  std::size_t dropped = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ValidateClaimsInput copy = input;
    state.ResumeTiming();
    auto result = palisor::prompts::validate_claim_list(std::move(copy));
    dropped = result.dropped.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["dropped"] = static_cast<double>(dropped);
  state.SetComplexityN(static_cast<std::int64_t>(n));
}
BENCHMARK_CAPTURE(BM_ValidateClaimsNearMissQuote, narrative_entry, true)
    ->RangeMultiplier(2)->Range(1 << 16, 1 << 18)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_ValidateClaimsNearMissQuote, abc_entry, false)
    ->RangeMultiplier(2)->Range(1 << 16, 1 << 18)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace
