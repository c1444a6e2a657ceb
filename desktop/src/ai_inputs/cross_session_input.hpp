// The input of the cross-session summary prompt command: per-phase behaviour statistics and
// trends, PND values, level changes, ABC chain summaries and session digests that the front end
// computed over several sessions of one student. Plain values; read by read_input.
#pragma once

#include "ai_inputs/read_input.hpp"
#include "ai_inputs/record_fields.hpp"

#include <optional>
#include <string>
#include <vector>

namespace palisor::ai_inputs {

// One behaviour's interval occurrence over the sessions of a phase (percentages). Messages call
// it "struct BehaviorStat", as does the summary form (SummaryBehaviorStat), a different record.
struct CrossSessionBehaviorStat {
  std::string name;
  double mean = 0.0;
  double sd = 0.0;
  double min = 0.0;
  double max = 0.0;
  Count n = 0;  // sessions behind the figures
  bool operator==(const CrossSessionBehaviorStat&) const = default;
};

// One behaviour's trend within a phase.
struct TrendStat {
  std::string name;
  std::string direction;
  double slope = 0.0;
  bool operator==(const TrendStat&) const = default;
};

// One phase of the observation record.
struct PhaseStatInput {
  std::string phase;
  std::optional<std::string> start_date;
  std::optional<std::string> end_date;
  std::optional<Count> session_count;
  std::optional<std::vector<CrossSessionBehaviorStat>> behaviors;
  std::optional<std::vector<TrendStat>> regression;
  bool operator==(const PhaseStatInput&) const = default;
};

// A behaviour's percentage of non-overlapping data from one phase to another.
struct PndInput {
  std::string name;
  double pnd = 0.0;
  std::string from_phase;
  std::string to_phase;
  bool operator==(const PndInput&) const = default;
};

// A behaviour's change of level between two phases; no percentage when the earlier level is 0.
struct LevelChangeInput {
  std::string name;
  std::string direction;
  std::optional<double> percent_change;
  std::string from_phase;
  std::string to_phase;
  bool operator==(const LevelChangeInput&) const = default;
};

// The ABC chains of one behaviour across the sessions; chain items are kept as they came (a
// text, or an object with "pair" or "tag" and "count").
struct AbcChainInput {
  std::string behavior;
  Count total = 0;
  std::optional<Json> top_chain;
  std::optional<std::vector<Json>> antecedents;
  std::optional<std::vector<Json>> consequences;
  bool operator==(const AbcChainInput&) const = default;
};

// One session's digest.
struct SessionDigestEntry {
  std::optional<std::string> date;
  std::optional<std::string> digest;
  std::optional<std::string> context;
  bool operator==(const SessionDigestEntry&) const = default;
};

struct CrossSessionSummaryInput {
  std::string student_name;
  std::optional<std::string> student_pronouns;
  std::optional<std::string> date_range;  // first and last date joined by " to "
  std::optional<Count> session_count;
  std::optional<std::vector<PhaseStatInput>> phase_stats;
  std::optional<std::vector<PndInput>> pnd_data;
  std::optional<std::vector<LevelChangeInput>> level_changes;
  std::optional<std::vector<AbcChainInput>> abc_chain_data;
  std::optional<std::string> baseline_narrative;
  std::optional<std::vector<SessionDigestEntry>> session_digests;
  std::optional<std::string> mode;  // exactly "intervention" selects the intervention variant
  std::optional<std::string> provider_tier;
  bool operator==(const CrossSessionSummaryInput&) const = default;
};

template <> struct RecordFields<CrossSessionBehaviorStat> {
  using R = CrossSessionBehaviorStat;
  static constexpr std::string_view name = "BehaviorStat";
  static constexpr auto fields = std::tuple{
      required("name", &R::name), required("mean", &R::mean), required("sd", &R::sd),
      required("min", &R::min),   required("max", &R::max),   required<kind::U32>("n", &R::n)};
};

template <> struct RecordFields<TrendStat> {
  using R = TrendStat;
  static constexpr std::string_view name = "TrendStat";
  static constexpr auto fields = std::tuple{
      required("name", &R::name), required("direction", &R::direction), required("slope", &R::slope)};
};

template <> struct RecordFields<PhaseStatInput> {
  using R = PhaseStatInput;
  static constexpr std::string_view name = "PhaseStatInput";
  static constexpr auto fields = std::tuple{
      required("phase", &R::phase),
      optional("startDate", &R::start_date),
      optional("endDate", &R::end_date),
      optional<kind::Optional<kind::U32>>("sessionCount", &R::session_count),
      optional("behaviors", &R::behaviors),
      optional("regression", &R::regression)};
};

template <> struct RecordFields<PndInput> {
  using R = PndInput;
  static constexpr std::string_view name = "PndInput";
  static constexpr auto fields = std::tuple{
      required("name", &R::name), required("pnd", &R::pnd), required("fromPhase", &R::from_phase),
      required("toPhase", &R::to_phase)};
};

template <> struct RecordFields<LevelChangeInput> {
  using R = LevelChangeInput;
  static constexpr std::string_view name = "LevelChangeInput";
  static constexpr auto fields = std::tuple{
      required("name", &R::name), required("direction", &R::direction),
      optional("percentChange", &R::percent_change), required("fromPhase", &R::from_phase),
      required("toPhase", &R::to_phase)};
};

template <> struct RecordFields<AbcChainInput> {
  using R = AbcChainInput;
  static constexpr std::string_view name = "AbcChainInput";
  static constexpr auto fields = std::tuple{
      required("behavior", &R::behavior), required<kind::U32>("total", &R::total),
      optional("topChain", &R::top_chain), optional("antecedents", &R::antecedents),
      optional("consequences", &R::consequences)};
};

template <> struct RecordFields<SessionDigestEntry> {
  using R = SessionDigestEntry;
  static constexpr std::string_view name = "SessionDigestEntry";
  static constexpr auto fields = std::tuple{
      optional("date", &R::date), optional("digest", &R::digest), optional("context", &R::context)};
};

template <> struct RecordFields<CrossSessionSummaryInput> {
  using R = CrossSessionSummaryInput;
  static constexpr std::string_view name = "CrossSessionSummaryInput";
  static constexpr auto fields = std::tuple{
      required("studentName", &R::student_name),
      optional("studentPronouns", &R::student_pronouns),
      optional("dateRange", &R::date_range),
      optional<kind::Optional<kind::U32>>("sessionCount", &R::session_count),
      optional("phaseStats", &R::phase_stats),
      optional("pndData", &R::pnd_data),
      optional("levelChanges", &R::level_changes),
      optional("abcChainData", &R::abc_chain_data),
      optional("baselineNarrative", &R::baseline_narrative),
      optional("sessionDigests", &R::session_digests),
      optional("mode", &R::mode),
      optional("providerTier", &R::provider_tier)};
};

}  // namespace palisor::ai_inputs

PALISOR_DECLARE_AI_INPUT(CrossSessionBehaviorStat)
PALISOR_DECLARE_AI_INPUT(TrendStat)
PALISOR_DECLARE_AI_INPUT(PhaseStatInput)
PALISOR_DECLARE_AI_INPUT(PndInput)
PALISOR_DECLARE_AI_INPUT(LevelChangeInput)
PALISOR_DECLARE_AI_INPUT(AbcChainInput)
PALISOR_DECLARE_AI_INPUT(SessionDigestEntry)
PALISOR_DECLARE_AI_INPUT(CrossSessionSummaryInput)
