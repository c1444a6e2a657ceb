// The inputs of the two student-portrait prompt commands: extraction (one session as a
// PortraitSession) and synthesis (the findings extracted per session). Plain values.
#pragma once

#include "ai_inputs/entry_records.hpp"
#include "ai_inputs/read_input.hpp"
#include "ai_inputs/record_fields.hpp"
#include "ai_inputs/session_digest_input.hpp"

#include <optional>
#include <string>
#include <vector>

namespace palisor::ai_inputs {

// One observation session as the extraction step sees it.
struct PortraitSession {
  std::string date;  // a calendar date, possibly followed by "T" and a time of day
  // From here down, an absent key and a JSON null both leave the member without a value, while ""
  // or [] gives a present but empty one. A consumer that needs content has to test for both.
  std::optional<std::string> method;
  std::optional<std::vector<AbcEntry>> abc_entries;
  std::optional<std::vector<ActivitySetEntry>> activity_set;
  // A null inside the list stays as a JSON null element, so positions are preserved: [null, 1]
  // gives two elements. A null in place of the whole list gives no list.
  std::optional<std::vector<Json>> data;  // one element per interval, kept as it came
  std::optional<std::vector<BehaviorDefinition>> behaviors;
  std::optional<std::vector<NarrativeEntry>> narrative_entries;
  std::optional<std::vector<DurationEntry>> duration_entries;
  std::optional<std::vector<LatencyEntry>> latency_entries;
  // Read as a plain number with no range check, so zero and negative values get through.
  std::optional<double> duration;
  // Testing the optional itself asks whether a value was given; a present false also passes that
  // test.
  std::optional<bool> peer_enabled;
  std::optional<double> peer_every_n;
  std::optional<std::vector<Json>> peer_data;
  std::optional<double> interval_sec;
  std::optional<double> derived_window_sec;
  // The nested checks apply here too: one timePct of 101 makes the whole session fail to read.
  std::optional<std::vector<ActivityBreakdown>> activity_breakdown;
  std::optional<std::string> ai_summary;
  std::optional<std::string> function_analysis;
  std::optional<std::string> session_notes;
  std::optional<std::vector<LogEntry>> log_entries;
  std::optional<std::vector<ActivityLogEntry>> activity_log;
  std::optional<std::vector<Json>> frequency_events;
  bool operator==(const PortraitSession&) const = default;
};

// One student with a single session. A fault inside the session ends the whole read, and its
// message carries no path to the nested record.
struct ExtractionInput {
  std::string student_name;
  std::optional<std::string> student_pronouns;
  PortraitSession session;
  std::optional<std::string> provider_tier;
  bool operator==(const ExtractionInput&) const = default;
};

// One session's findings as the extraction step returned them.
struct ExtractedFinding {
  std::string date;
  // Required here though optional in PortraitSession, so a null is refused.
  std::string method;
  std::string text;
  bool operator==(const ExtractedFinding&) const = default;
};

struct SynthesisInput {
  std::string student_name;
  std::optional<std::string> student_pronouns;
  // The key must be given, but an empty list is accepted.
  std::vector<ExtractedFinding> extracted_findings;
  std::optional<std::string> evidence_xml;
  std::optional<std::string> session_tallies;
  std::optional<std::string> provider_tier;
  std::optional<bool> adapter_active;
  bool operator==(const SynthesisInput&) const = default;
};

template <> struct RecordFields<PortraitSession> {
  using R = PortraitSession;
  static constexpr std::string_view name = "PortraitSession";
  // Tuple order is the element order of the array form, which needs all 22 elements, with null for
  // an absent optional. In the object form, values are read in key order before missing keys are
  // checked: {"duration": "x"} reports the wrong type of duration, not the missing date.
  static constexpr auto fields = std::tuple{
      required("date", &R::date),
      optional("method", &R::method),
      optional("abcEntries", &R::abc_entries),
      optional("activitySet", &R::activity_set),
      optional("data", &R::data),
      optional("behaviors", &R::behaviors),
      optional("narrativeEntries", &R::narrative_entries),
      optional("durationEntries", &R::duration_entries),
      optional("latencyEntries", &R::latency_entries),
      optional("duration", &R::duration),
      optional("peerEnabled", &R::peer_enabled),
      optional("peerEveryN", &R::peer_every_n),
      optional("peerData", &R::peer_data),
      optional("intervalSec", &R::interval_sec),
      optional("derivedWindowSec", &R::derived_window_sec),
      optional("activityBreakdown", &R::activity_breakdown),
      optional("aiSummary", &R::ai_summary),
      optional("functionAnalysis", &R::function_analysis),
      optional("sessionNotes", &R::session_notes),
      optional("logEntries", &R::log_entries),
      optional("activityLog", &R::activity_log),
      optional("frequencyEvents", &R::frequency_events)};
};

template <> struct RecordFields<ExtractionInput> {
  using R = ExtractionInput;
  static constexpr std::string_view name = "ExtractionInput";
  // When several required keys are missing, the first in this order is reported: {} names
  // studentName, not session.
  static constexpr auto fields = std::tuple{
      required("studentName", &R::student_name), optional("studentPronouns", &R::student_pronouns),
      required("session", &R::session), optional("providerTier", &R::provider_tier)};
};

template <> struct RecordFields<ExtractedFinding> {
  using R = ExtractedFinding;
  static constexpr std::string_view name = "ExtractedFinding";
  // All three are strings, so reordering them would make the array form fill the wrong members
  // without any fault.
  static constexpr auto fields = std::tuple{
      required("date", &R::date), required("method", &R::method), required("text", &R::text)};
};

template <> struct RecordFields<SynthesisInput> {
  using R = SynthesisInput;
  static constexpr std::string_view name = "SynthesisInput";
  static constexpr auto fields = std::tuple{
      required("studentName", &R::student_name),
      optional("studentPronouns", &R::student_pronouns),
      required("extractedFindings", &R::extracted_findings),
      optional("evidenceXml", &R::evidence_xml),
      optional("sessionTallies", &R::session_tallies),
      optional("providerTier", &R::provider_tier),
      optional("adapterActive", &R::adapter_active)};
};

}  // namespace palisor::ai_inputs

// Each record declared here needs its matching PALISOR_AI_INPUT_READERS line in
// portrait_inputs.cpp; without it, callers compile but fail to link.
PALISOR_DECLARE_AI_INPUT(PortraitSession)
PALISOR_DECLARE_AI_INPUT(ExtractionInput)
PALISOR_DECLARE_AI_INPUT(ExtractedFinding)
PALISOR_DECLARE_AI_INPUT(SynthesisInput)
