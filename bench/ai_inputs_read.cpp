// Reading a large summary prompt input: 2,000 entries of every entry kind, from a borrowed
// (const) JSON value, which copies texts, and from an owned one, which moves them. Each
// iteration includes releasing the record; the owned case times neither making nor releasing its copy.
#include "ai_inputs/summary_input.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace {

using palisor::Json;

// Builds one synthetic JSON document and times turning it into a SummaryPromptInput in two ways.
// Both benchmarks call the same builder before their loops, so the timings differ by how
// read_input receives the document: as a const value or as an rvalue. The borrowed loop can reuse
// one input for all its passes, while the owned loop uses up a fresh copy on each pass and
// therefore keeps its own clock.
Json large_summary_input(int n) {
  // Starting from explicit arrays keeps each field an array even when n is 0.
  Json behaviors = Json::array(), stats = Json::array(), peer = Json::array(), logs = Json::array(),
       abc = Json::array(), set = Json::array(), narrative = Json::array(), data = Json::array(),
       activity_log = Json::array(), durations = Json::array(), latencies = Json::array(),
       validated = Json::array();
  for (int i = 0; i < n; ++i) {
    // The ABC entry, the activity set and the activity log of one pass share this id, so their
    // references match.
    const std::string id = "activity-" + std::to_string(i);
    // Entries start 10.5 apart: i = 2 gives 21 and i = 3 gives 31.5, so the activity logged from
    // 21 to 30 ends before the next begins.
    const double t = i * 10.5;
    behaviors.push_back({{"name", "Behavior " + std::to_string(i)}, {"definition", "Observable definition text"}});
    stats.push_back({{"pct", 25.5}, {"occurred", 3}, {"scored", 12}, {"total", i}, {"rate", 0.25}});
    // Positional, so the order of the values matters, unlike the keyed stats above.
    peer.push_back(Json::array({10.0, 1, 12, nullptr, nullptr}));  // array form
    logs.push_back({{"text", "Off task during transition"}, {"interval", i}, {"tags", {"transition", "peer"}},
                    {"elapsed", t}, {"wallSec", t + 1}});
    abc.push_back({{"behaviors", {"Hitting", "Yelling"}},
                   {"behaviorDescription", "Hit the desk twice"},
                   {"antecedent", {{"tags", {"demand"}}, {"text", "Asked to write"}}},
                   {"consequence", {{"tags", {"removed"}}, {"text", "Sent to the hallway"}}},
                   {"elapsed", t},
                   {"wallSec", t + 2},
                   {"activity", id},
                   {"activityText", "Writing"}});
    set.push_back({{"id", id}, {"label", "Reading"}, {"abbr", "RD"}, {"full", "Guided reading group"}});
    narrative.push_back({{"text", "Sat with peers and joined the game"}, {"elapsed", t}, {"wallSec", t},
                         {"tags", {"calm"}}});
    data.push_back(Json::array({true, nullptr, 1, "needs_review", false}));
    activity_log.push_back({{"activity", id}, {"text", "Assembly"}, {"startElapsed", t}, {"endElapsed", t + 9},
                            {"startWallSec", t}, {"endWallSec", t + 9}});
    // The end agrees with the duration: for i = 2, 21 + 30 = 51.
    durations.push_back({{"behaviorName", "Crying"}, {"duration", 30}, {"startElapsed", t}, {"endElapsed", t + 30},
                         {"wallSec", t}});
    latencies.push_back({{"behaviorName", "Task start"}, {"latency", 12.5}, {"noResponse", false},
                         {"behaviorIndex", 0}, {"trialNumber", i}, {"promptElapsed", t}, {"responseElapsed", t + 12.5},
                         {"timestamp", "10:04"}});
    validated.push_back({{"claim", "Hit the desk twice during writing"}, {"type", "event"}});
  }
  // Ten of the arrays sit at the top level; behaviors goes under config and validated under
  // constraints.
  return Json{{"config",
               {{"studentName", "Ana"}, {"method", "PARTIAL_INTERVAL"}, {"totalMin", 20}, {"behaviors", behaviors}}},
              {"stats", stats},
              {"peerStats", peer},
              {"logEntries", logs},
              {"abcEntries", abc},
              {"activitySet", set},
              {"narrativeEntries", narrative},
              {"data", data},
              {"activityLog", activity_log},
              {"durationEntries", durations},
              {"latencyEntries", latencies},
              {"peerEnabled", true},
              {"peerEveryN", 3},
              {"duration", 1200},
              {"constraints", {{"validated", validated}}},
              {"shedLevel", 2}};
}

void BM_ReadSummaryPromptInputFromBorrowedJson(benchmark::State& state) {
  const Json input = large_summary_input(2000);
  for (auto _ : state) {
    // The record lives in the loop body, so its destruction counts towards the iteration.
    auto record = palisor::ai_inputs::read_input<palisor::ai_inputs::SummaryPromptInput>(input);
    if (!record) state.SkipWithError(record.error().c_str());
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_ReadSummaryPromptInputFromBorrowedJson)->Unit(benchmark::kMillisecond);

void BM_ReadSummaryPromptInputFromOwnedJson(benchmark::State& state) {
  const Json input = large_summary_input(2000);
  for (auto _ : state) {
    // Declared outside the inner block so that it outlives the second clock reading.
    Json owned = input;
    // Only the read and the record's release are timed, not the copy nor its release.
    const auto start = std::chrono::steady_clock::now();
    {
      // The move selects the owned read and may leave this copy emptied, which is why input itself
      // is never passed.
      auto record = palisor::ai_inputs::read_input<palisor::ai_inputs::SummaryPromptInput>(std::move(owned));
      if (!record) state.SkipWithError(record.error().c_str());
      benchmark::DoNotOptimize(record);
    }
    // Read after the inner block closes, when the record is already destroyed.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
// Manual time makes the benchmark use the value set in each iteration; its own clock would include
// the copy.
BENCHMARK(BM_ReadSummaryPromptInputFromOwnedJson)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
