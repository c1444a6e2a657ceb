// The input of the summary prompt command: the session header (PromptConfig, shared with the
// claim-extraction input), the statistics and entries of one session, its interval record and
// the claims an earlier check validated. Plain values; read by read_input.
#pragma once

#include "ai_inputs/entry_records.hpp"
#include "ai_inputs/read_input.hpp"
#include "ai_inputs/record_fields.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace palisor::ai_inputs {

// The session header. `method` is an observation method code, or any other text.
struct PromptConfig {
  std::string student_name;
  std::optional<std::string> student_pronouns;
  std::string method;
  std::optional<double> total_min;
  std::optional<double> interval_sec;
  std::optional<std::uint32_t> total_intervals;
  std::optional<std::vector<BehaviorDefinition>> behaviors;  // order of stats and of interval cells
  std::optional<bool> peer_enabled;
  std::optional<std::string> context;
  std::optional<std::string> date;
  std::optional<std::string> time;
  bool operator==(const PromptConfig&) const = default;
};

// One claim already validated: its wording and its kind.
struct ValidatedClaim {
  std::string claim;
  std::string type;
  bool operator==(const ValidatedClaim&) const = default;
};

// The validated claims, in the order the prompt numbers them.
struct ConstraintsInput {
  std::vector<ValidatedClaim> validated;
  bool operator==(const ConstraintsInput&) const = default;
};

struct SummaryPromptInput {
  PromptConfig config;
  std::optional<std::vector<SummaryBehaviorStat>> stats;       // by position of config.behaviors
  std::optional<std::vector<SummaryBehaviorStat>> peer_stats;  // likewise, for the peer
  std::optional<std::vector<LogEntry>> log_entries;
  std::optional<std::vector<AbcEntry>> abc_entries;
  std::optional<std::vector<ActivitySetEntry>> activity_set;
  std::optional<std::vector<NarrativeEntry>> narrative_entries;
  std::optional<std::vector<Json>> data;  // one element per interval, kept as it came
  std::optional<std::vector<ActivityLogEntry>> activity_log;
  std::optional<std::vector<DurationEntry>> duration_entries;
  std::optional<std::vector<LatencyEntry>> latency_entries;
  std::optional<bool> peer_enabled;
  std::optional<double> peer_every_n;
  std::optional<double> duration;
  std::optional<double> frame_duration_sec;
  std::optional<std::string> session_notes;
  std::optional<std::string> provider_tier;
  std::optional<std::uint32_t> context_size;
  std::optional<ConstraintsInput> constraints;
  std::optional<std::uint8_t> shed_level;
  bool operator==(const SummaryPromptInput&) const = default;
};

template <> struct RecordFields<PromptConfig> {
  using R = PromptConfig;
  static constexpr std::string_view name = "PromptConfig";
  static constexpr auto fields = std::tuple{
      required("studentName", &R::student_name),  optional("studentPronouns", &R::student_pronouns),
      required("method", &R::method),             optional("totalMin", &R::total_min),
      optional("intervalSec", &R::interval_sec),  optional("totalIntervals", &R::total_intervals),
      optional("behaviors", &R::behaviors),       optional("peerEnabled", &R::peer_enabled),
      optional("context", &R::context),           optional("date", &R::date),
      optional("time", &R::time)};
};

template <> struct RecordFields<ValidatedClaim> {
  using R = ValidatedClaim;
  static constexpr std::string_view name = "ValidatedClaim";
  static constexpr auto fields = std::tuple{required("claim", &R::claim), required("type", &R::type)};
};

template <> struct RecordFields<ConstraintsInput> {
  using R = ConstraintsInput;
  static constexpr std::string_view name = "ConstraintsInput";
  static constexpr auto fields = std::tuple{required("validated", &R::validated)};
};

template <> struct RecordFields<SummaryPromptInput> {
  using R = SummaryPromptInput;
  static constexpr std::string_view name = "SummaryPromptInput";
  static constexpr auto fields = std::tuple{
      required("config", &R::config),
      optional("stats", &R::stats),
      optional("peerStats", &R::peer_stats),
      optional("logEntries", &R::log_entries),
      optional("abcEntries", &R::abc_entries),
      optional("activitySet", &R::activity_set),
      optional("narrativeEntries", &R::narrative_entries),
      optional("data", &R::data),
      optional("activityLog", &R::activity_log),
      optional("durationEntries", &R::duration_entries),
      optional("latencyEntries", &R::latency_entries),
      optional("peerEnabled", &R::peer_enabled),
      optional("peerEveryN", &R::peer_every_n),
      optional("duration", &R::duration),
      optional("frameDurationSec", &R::frame_duration_sec),
      optional("sessionNotes", &R::session_notes),
      optional("providerTier", &R::provider_tier),
      optional("contextSize", &R::context_size),
      optional("constraints", &R::constraints),
      optional("shedLevel", &R::shed_level)};
};

}  // namespace palisor::ai_inputs

PALISOR_DECLARE_AI_INPUT(PromptConfig)
PALISOR_DECLARE_AI_INPUT(ValidatedClaim)
PALISOR_DECLARE_AI_INPUT(ConstraintsInput)
PALISOR_DECLARE_AI_INPUT(SummaryPromptInput)
