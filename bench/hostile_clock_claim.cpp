// validate_claim_list of one hostile claim (about 78 KB: "12:34" 10,000 times) against session
// notes of 40 KB to 4 MB whose only clock text is at their very end, beside the floor: one PCRE2
// scan of the claim and the notes for clock references. Per-KB figures are over claim and notes.
#include "phase.hpp"
#include "prompts/validate_claims.hpp"
#include "prompts/validation_patterns.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using palisor::ai_inputs::ValidateClaimsInput;

std::string hostile_claim() {
  std::string claim;
  for (int i = 0; i < 10'000; ++i) claim += "x 12:34,";
  return claim;
}

std::string notes_of(std::size_t kilobytes) {
  const std::string line = "The class read quietly while the teacher walked between the tables. ";
  std::string notes;
  while (notes.size() + line.size() < kilobytes * 1024) notes += line;
  return notes + "Bell at 12:34.";
}

ValidateClaimsInput input_of(std::size_t kilobytes) {
  ValidateClaimsInput input;
  input.claims.push_back({hostile_claim(), "obs", "context", std::nullopt, std::nullopt});
  input.narrative_entries.emplace();
  input.narrative_entries->push_back({10.0, std::nullopt, "He left his seat", {"peer"}});
  input.session_notes = notes_of(kilobytes);
  return input;
}

// Bytes per second, and the time per KB of claim and notes (seconds, printed with a unit prefix).
void set_rates(benchmark::State& state, const ValidateClaimsInput& input) {
  const double bytes = static_cast<double>(input.claims[0].claim.size() + input.session_notes->size());
  state.SetBytesProcessed(static_cast<std::int64_t>(static_cast<double>(state.iterations()) * bytes));
  state.counters["time_per_KB"] =
      benchmark::Counter(bytes / 1024.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_HostileClockClaim(benchmark::State& state) {
  palisor::bench::phase("building the hostile claim and the notes");
  const ValidateClaimsInput input = input_of(static_cast<std::size_t>(state.range(0)));
  std::size_t kept = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ValidateClaimsInput copy = input;
    state.ResumeTiming();
    auto result = palisor::prompts::validate_claim_list(std::move(copy));
    kept = result.validated.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["kept"] = static_cast<double>(kept);
  set_rates(state, input);
}

void BM_ClockScanFloor(benchmark::State& state) {
  palisor::bench::phase("building the hostile claim and the notes");
  const ValidateClaimsInput input = input_of(static_cast<std::size_t>(state.range(0)));
  std::size_t found = 0;
  for (auto _ : state) {
    auto in_claim = palisor::prompts::patterns::clock_minute().find_all(input.claims[0].claim);
    auto in_notes = palisor::prompts::patterns::clock_minute().find_all(*input.session_notes);
    found = in_claim->size() + in_notes->size();
    benchmark::DoNotOptimize(in_claim);
    benchmark::DoNotOptimize(in_notes);
  }
  state.counters["found"] = static_cast<double>(found);
  set_rates(state, input);
}

BENCHMARK(BM_HostileClockClaim)->Arg(40)->Arg(400)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClockScanFloor)->Arg(40)->Arg(400)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace
