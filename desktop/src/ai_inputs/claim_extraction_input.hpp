// The input of the claim-extraction prompt command: the session header, statistics and entries
// of one session (a subset of the summary input, in an order of its own). Plain values.
#pragma once

#include "ai_inputs/entry_records.hpp"
#include "ai_inputs/read_input.hpp"
#include "ai_inputs/record_fields.hpp"
#include "ai_inputs/summary_input.hpp"

#include <optional>
#include <string>
#include <vector>

namespace palisor::ai_inputs {

struct ClaimExtractionInput {
  PromptConfig config;  // its method also selects the prompt's variant
  std::optional<std::vector<SummaryBehaviorStat>> stats;
  std::optional<std::vector<SummaryBehaviorStat>> peer_stats;
  std::optional<std::vector<LogEntry>> log_entries;
  std::optional<std::vector<AbcEntry>> abc_entries;
  std::optional<std::vector<ActivitySetEntry>> activity_set;
  std::optional<std::vector<NarrativeEntry>> narrative_entries;
  std::optional<std::vector<DurationEntry>> duration_entries;
  std::optional<std::vector<LatencyEntry>> latency_entries;
  std::optional<double> duration;
  std::optional<std::string> session_notes;
  std::optional<std::string> provider_tier;
  bool operator==(const ClaimExtractionInput&) const = default;
};

template <> struct RecordFields<ClaimExtractionInput> {
  using R = ClaimExtractionInput;
  static constexpr std::string_view name = "ClaimExtractionInput";
  static constexpr auto fields = std::tuple{
      required("config", &R::config),
      optional("stats", &R::stats),
      optional("peerStats", &R::peer_stats),
      optional("logEntries", &R::log_entries),
      optional("abcEntries", &R::abc_entries),
      optional("activitySet", &R::activity_set),
      optional("narrativeEntries", &R::narrative_entries),
      optional("durationEntries", &R::duration_entries),
      optional("latencyEntries", &R::latency_entries),
      optional("duration", &R::duration),
      optional("sessionNotes", &R::session_notes),
      optional("providerTier", &R::provider_tier)};
};

}  // namespace palisor::ai_inputs

PALISOR_DECLARE_AI_INPUT(ClaimExtractionInput)
