// The input of the session digest prompt command: one observation session with each behaviour's
// result, the observer's notes, the entry lists and the time spent per activity. Holds the two
// checked fields kinds: non-negative rates and the 0..100 time share. Plain values.
#pragma once

#include "ai_inputs/entry_records.hpp"
#include "ai_inputs/read_input.hpp"
#include "ai_inputs/record_fields.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace palisor::ai_inputs {

// One note taken during the session, with its time.
struct ObserverNote {
  std::string text;
  std::optional<double> elapsed;
  std::optional<double> wall_sec;
  std::optional<std::vector<std::string>> tags;
  bool operator==(const ObserverNote&) const = default;
};

// One behaviour's result in the session. `pct` is finite and not below zero when present.
struct BehaviorRate {
  std::string name;
  std::optional<double> pct;
  std::optional<double> count;
  bool operator==(const BehaviorRate&) const = default;
};

// One behaviour's result within one activity; present values are finite and not below zero.
struct ActivityBehaviorRate {
  std::string name;
  std::optional<double> pct;
  std::optional<double> total;
  std::optional<double> rate;
  bool operator==(const ActivityBehaviorRate&) const = default;
};

// One activity of the session: its share of the session's time (0 to 100) and the results in it.
struct ActivityBreakdown {
  std::string activity;
  std::uint32_t time_pct = 0;
  std::vector<ActivityBehaviorRate> behavior_rates;
  bool operator==(const ActivityBreakdown&) const = default;
};

struct SessionDigestInput {
  std::string student_name;
  std::optional<std::string> student_pronouns;
  std::string date;
  std::string method;
  std::optional<std::string> context;
  std::optional<std::string> session_notes;
  double duration = 0.0;                    // seconds
  std::optional<std::uint64_t> wall_minutes;
  std::optional<std::uint32_t> interval_count;
  std::optional<std::vector<BehaviorRate>> behavior_rates;
  std::optional<std::vector<BehaviorRate>> peer_behavior_rates;
  std::optional<std::vector<ObserverNote>> notes;
  std::optional<std::vector<AbcEntry>> abc_entries;
  std::optional<std::vector<AbcEntry>> abc_counting_entries;
  std::optional<std::vector<DurationEntry>> duration_entries;
  std::optional<std::vector<LatencyEntry>> latency_entries;
  std::optional<std::vector<ActivityBreakdown>> activity_breakdown;
  std::optional<std::vector<ActivitySetEntry>> activity_set;
  bool operator==(const SessionDigestInput&) const = default;
};

template <> struct RecordFields<ObserverNote> {
  using R = ObserverNote;
  static constexpr std::string_view name = "ObserverNote";
  static constexpr auto fields = std::tuple{
      required("text", &R::text), optional("elapsed", &R::elapsed), optional("wallSec", &R::wall_sec),
      optional("tags", &R::tags)};
};

template <> struct RecordFields<BehaviorRate> {
  using R = BehaviorRate;
  static constexpr std::string_view name = "BehaviorRate";
  static constexpr auto fields = std::tuple{
      required("name", &R::name), defaulted<kind::Optional<kind::NonNegative>>("pct", &R::pct),
      optional("count", &R::count)};
};

template <> struct RecordFields<ActivityBehaviorRate> {
  using R = ActivityBehaviorRate;
  static constexpr std::string_view name = "ActivityBehaviorRate";
  static constexpr auto fields = std::tuple{
      required("name", &R::name), defaulted<kind::Optional<kind::NonNegative>>("pct", &R::pct),
      defaulted<kind::Optional<kind::NonNegative>>("total", &R::total),
      defaulted<kind::Optional<kind::NonNegative>>("rate", &R::rate)};
};

template <> struct RecordFields<ActivityBreakdown> {
  using R = ActivityBreakdown;
  static constexpr std::string_view name = "ActivityBreakdown";
  static constexpr auto fields = std::tuple{
      required("activity", &R::activity), required<kind::Percentage>("timePct", &R::time_pct),
      required("behaviorRates", &R::behavior_rates)};
};

template <> struct RecordFields<SessionDigestInput> {
  using R = SessionDigestInput;
  static constexpr std::string_view name = "SessionDigestInput";
  static constexpr auto fields = std::tuple{
      required("studentName", &R::student_name),
      optional("studentPronouns", &R::student_pronouns),
      required("date", &R::date),
      required("method", &R::method),
      optional("context", &R::context),
      optional("sessionNotes", &R::session_notes),
      required("duration", &R::duration),
      optional("wallMinutes", &R::wall_minutes),
      optional("intervalCount", &R::interval_count),
      optional("behaviorRates", &R::behavior_rates),
      optional("peerBehaviorRates", &R::peer_behavior_rates),
      optional("notes", &R::notes),
      optional("abcEntries", &R::abc_entries),
      optional("abcCountingEntries", &R::abc_counting_entries),
      optional("durationEntries", &R::duration_entries),
      optional("latencyEntries", &R::latency_entries),
      optional("activityBreakdown", &R::activity_breakdown),
      optional("activitySet", &R::activity_set)};
};

}  // namespace palisor::ai_inputs

PALISOR_DECLARE_AI_INPUT(ObserverNote)
PALISOR_DECLARE_AI_INPUT(BehaviorRate)
PALISOR_DECLARE_AI_INPUT(ActivityBehaviorRate)
PALISOR_DECLARE_AI_INPUT(ActivityBreakdown)
PALISOR_DECLARE_AI_INPUT(SessionDigestInput)
