// The inputs of the claim and prose checking commands: the claims or prose under test with the
// observation record they are checked against; and the compact writer of a checked claim.
// Plain values; read by read_input; the writer is a pure function.
#pragma once

#include "ai_inputs/entry_records.hpp"
#include "ai_inputs/read_input.hpp"
#include "ai_inputs/record_fields.hpp"
#include "core/json.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace palisor::ai_inputs {

// One claim as the model extracted it.
struct Claim {
  std::string claim;
  std::string source;
  std::string type;  // "event", "temporal", "quantitative", "interpretive" or any other text
  std::optional<std::vector<std::uint64_t>> note_indices;  // cited entries, counted from 1
  std::optional<std::string> quote;
  bool operator==(const Claim&) const = default;
};

struct AbcEntryForValidation {
  std::optional<std::string> behavior_description;
  std::optional<std::string> antecedent_text;
  std::optional<std::string> consequence_text;
  bool operator==(const AbcEntryForValidation&) const = default;
};

// One note of an interval recording.
struct LogEntryForValidation {
  std::uint32_t interval = 0;
  std::string text;
  bool operator==(const LogEntryForValidation&) const = default;
};

struct NarrativeEntryForValidation {
  std::optional<double> elapsed;
  std::optional<double> wall_sec;
  std::string text;
  std::vector<std::string> tags;
  bool operator==(const NarrativeEntryForValidation&) const = default;
};

// Totals over the narrative entries: numbers that the text under test may state.
struct NarrativeStatsForValidation {
  std::optional<Count> total_entries;
  std::optional<std::map<std::string, Count>> tag_counts;
  bool operator==(const NarrativeStatsForValidation&) const = default;
};

struct ValidateClaimsInput {
  std::vector<Claim> claims;
  std::optional<std::vector<Json>> stats;  // behaviour statistics, each kept as it came
  std::optional<std::vector<LogEntryForValidation>> log_entries;
  std::optional<Json> fba_analysis;  // kept as it came
  std::optional<std::vector<NarrativeEntryForValidation>> narrative_entries;
  std::optional<std::string> session_notes;
  std::optional<NarrativeStatsForValidation> narrative_stats;
  std::optional<double> resolved_elapsed_sec;
  std::optional<std::string> observation_date;
  std::optional<std::string> observation_time;
  std::optional<std::vector<AbcEntryForValidation>> abc_entries;
  bool operator==(const ValidateClaimsInput&) const = default;
};

struct ValidateProseInput {
  std::string prose;
  std::optional<std::vector<NarrativeEntryForValidation>> narrative_entries;
  std::optional<std::string> session_notes;
  std::optional<NarrativeStatsForValidation> narrative_stats;
  std::optional<double> resolved_elapsed_sec;
  std::optional<std::string> observation_date;
  std::optional<std::string> observation_time;
  std::optional<std::vector<ActivityLogEntry>> activity_log;
  std::optional<std::vector<ActivitySetEntry>> activity_set;
  bool operator==(const ValidateProseInput&) const = default;
};

// The claim as a JSON object with its members in declaration order: claim, source, type,
// noteIndices (null when none), quote (left out when none).
OrderedJson claim_json(const Claim& claim);

// The claim as compact JSON text, members in declaration order (see claim_json).
std::string write_claim(const Claim& claim);

template <> struct RecordFields<Claim> {
  using R = Claim;
  static constexpr std::string_view name = "Claim";
  static constexpr auto fields = std::tuple{
      required("claim", &R::claim), required("source", &R::source), required("type", &R::type),
      optional<kind::Optional<kind::List<kind::Usize>>>("noteIndices", &R::note_indices),
      optional("quote", &R::quote)};
};

template <> struct RecordFields<AbcEntryForValidation> {
  using R = AbcEntryForValidation;
  static constexpr std::string_view name = "AbcEntryForValidation";
  static constexpr auto fields = std::tuple{
      optional("behaviorDescription", &R::behavior_description), optional("antecedentText", &R::antecedent_text),
      optional("consequenceText", &R::consequence_text)};
};

template <> struct RecordFields<LogEntryForValidation> {
  using R = LogEntryForValidation;
  static constexpr std::string_view name = "LogEntryForValidation";
  static constexpr auto fields = std::tuple{required("interval", &R::interval), required("text", &R::text)};
};

template <> struct RecordFields<NarrativeEntryForValidation> {
  using R = NarrativeEntryForValidation;
  static constexpr std::string_view name = "NarrativeEntryForValidation";
  static constexpr auto fields = std::tuple{
      optional("elapsed", &R::elapsed), optional("wallSec", &R::wall_sec), required("text", &R::text),
      defaulted("tags", &R::tags)};
};

template <> struct RecordFields<NarrativeStatsForValidation> {
  using R = NarrativeStatsForValidation;
  static constexpr std::string_view name = "NarrativeStatsForValidation";
  static constexpr auto fields = std::tuple{
      optional<kind::Optional<kind::U32>>("totalEntries", &R::total_entries),
      optional<kind::Optional<kind::Map<kind::U32>>>("tagCounts", &R::tag_counts)};
};

template <> struct RecordFields<ValidateClaimsInput> {
  using R = ValidateClaimsInput;
  static constexpr std::string_view name = "ValidateClaimsInput";
  static constexpr auto fields = std::tuple{
      required("claims", &R::claims),
      optional("stats", &R::stats),
      optional("logEntries", &R::log_entries),
      optional("fbaAnalysis", &R::fba_analysis),
      optional("narrativeEntries", &R::narrative_entries),
      optional("sessionNotes", &R::session_notes),
      optional("narrativeStats", &R::narrative_stats),
      optional("resolvedElapsedSec", &R::resolved_elapsed_sec),
      optional("observationDate", &R::observation_date),
      optional("observationTime", &R::observation_time),
      optional("abcEntries", &R::abc_entries)};
};

template <> struct RecordFields<ValidateProseInput> {
  using R = ValidateProseInput;
  static constexpr std::string_view name = "ValidateProseInput";
  static constexpr auto fields = std::tuple{
      required("prose", &R::prose),
      optional("narrativeEntries", &R::narrative_entries),
      optional("sessionNotes", &R::session_notes),
      optional("narrativeStats", &R::narrative_stats),
      optional("resolvedElapsedSec", &R::resolved_elapsed_sec),
      optional("observationDate", &R::observation_date),
      optional("observationTime", &R::observation_time),
      optional("activityLog", &R::activity_log),
      optional("activitySet", &R::activity_set)};
};

}  // namespace palisor::ai_inputs

PALISOR_DECLARE_AI_INPUT(Claim)
PALISOR_DECLARE_AI_INPUT(AbcEntryForValidation)
PALISOR_DECLARE_AI_INPUT(LogEntryForValidation)
PALISOR_DECLARE_AI_INPUT(NarrativeEntryForValidation)
PALISOR_DECLARE_AI_INPUT(NarrativeStatsForValidation)
PALISOR_DECLARE_AI_INPUT(ValidateClaimsInput)
PALISOR_DECLARE_AI_INPUT(ValidateProseInput)
