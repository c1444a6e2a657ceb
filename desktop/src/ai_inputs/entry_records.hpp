// Observation entry records held by several AI inputs: activities and the activity log, latency
// trials, duration episodes, narrative and interval-log notes, ABC events, the per-behaviour
// statistics of the summary inputs and behaviour definitions. Plain values; read by read_input.
#pragma once

#include "ai_inputs/read_input.hpp"
#include "ai_inputs/record_fields.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace palisor::ai_inputs {

// Times: "elapsed" values are seconds of observation time from the observation's start, "wall"
// values seconds of wall-clock time from that start; both may carry fractions.

// One activity of the observation's activity set.
struct ActivitySetEntry {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::string> abbr;
  std::optional<std::string> full;
  bool operator==(const ActivitySetEntry&) const = default;
};

// One stretch of time spent in one activity ("other" for an activity outside the set).
struct ActivityLogEntry {
  std::string activity;
  std::optional<std::string> text;
  std::optional<double> start_elapsed;
  std::optional<double> end_elapsed;
  std::optional<double> start_wall_sec;
  std::optional<double> end_wall_sec;
  bool operator==(const ActivityLogEntry&) const = default;
};

// One latency trial: from a prompt to the behaviour's start.
struct LatencyEntry {
  std::string behavior_name;
  std::optional<double> latency;
  bool no_response = false;
  std::optional<std::uint32_t> behavior_index;
  std::optional<std::uint32_t> trial_number;
  std::optional<double> prompt_elapsed;
  std::optional<double> response_elapsed;
  std::optional<std::string> timestamp;
  bool operator==(const LatencyEntry&) const = default;
};

// One episode of a behaviour measured for duration.
struct DurationEntry {
  std::string behavior_name;
  std::optional<double> duration;
  double start_elapsed = 0.0;
  std::optional<double> end_elapsed;
  std::optional<double> wall_sec;
  bool operator==(const DurationEntry&) const = default;
};

// One narrative (anecdotal) note.
struct NarrativeEntry {
  std::string text;
  std::optional<double> elapsed;
  std::optional<double> wall_sec;
  std::optional<std::vector<std::string>> tags;
  bool operator==(const NarrativeEntry&) const = default;
};

// The antecedent or the consequence of an ABC event: chosen tags and free text.
struct AbcTag {
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> text;
  bool operator==(const AbcTag&) const = default;
};

// One antecedent-behaviour-consequence event.
struct AbcEntry {
  std::vector<std::string> behaviors;
  std::optional<std::string> behavior_description;
  std::optional<AbcTag> antecedent;
  std::optional<AbcTag> consequence;
  std::optional<double> elapsed;
  std::optional<double> wall_sec;
  std::optional<std::string> activity;
  std::optional<std::string> activity_text;
  bool operator==(const AbcEntry&) const = default;
};

// One note of the interval log.
struct LogEntry {
  std::string text;
  std::optional<std::uint32_t> interval;
  std::optional<std::vector<std::string>> tags;
  std::optional<double> elapsed;
  std::optional<double> wall_sec;
  bool operator==(const LogEntry&) const = default;
};

// One behaviour's statistics for one observation, tied to a behaviour by its list position.
// Messages call it "struct BehaviorStat" (as does the cross-session form, a different record).
struct SummaryBehaviorStat {
  std::optional<double> pct;
  std::optional<Count> occurred;
  std::optional<Count> scored;
  std::optional<Count> total;
  std::optional<double> rate;
  bool operator==(const SummaryBehaviorStat&) const = default;
};

// One target behaviour with its operational definition.
struct BehaviorDefinition {
  std::string name;
  std::optional<std::string> definition;
  bool operator==(const BehaviorDefinition&) const = default;
};

template <> struct RecordFields<ActivitySetEntry> {
  using R = ActivitySetEntry;
  static constexpr std::string_view name = "ActivitySetEntry";
  static constexpr auto fields = std::tuple{
      required("id", &R::id), optional("label", &R::label), optional("abbr", &R::abbr),
      optional("full", &R::full)};
};

template <> struct RecordFields<ActivityLogEntry> {
  using R = ActivityLogEntry;
  static constexpr std::string_view name = "ActivityLogEntry";
  static constexpr auto fields = std::tuple{
      required("activity", &R::activity),         optional("text", &R::text),
      optional("startElapsed", &R::start_elapsed), optional("endElapsed", &R::end_elapsed),
      optional("startWallSec", &R::start_wall_sec), optional("endWallSec", &R::end_wall_sec)};
};

template <> struct RecordFields<LatencyEntry> {
  using R = LatencyEntry;
  static constexpr std::string_view name = "LatencyEntry";
  static constexpr auto fields = std::tuple{
      required("behaviorName", &R::behavior_name),     optional("latency", &R::latency),
      required("noResponse", &R::no_response),         optional("behaviorIndex", &R::behavior_index),
      optional("trialNumber", &R::trial_number),       optional("promptElapsed", &R::prompt_elapsed),
      optional("responseElapsed", &R::response_elapsed), optional("timestamp", &R::timestamp)};
};

template <> struct RecordFields<DurationEntry> {
  using R = DurationEntry;
  static constexpr std::string_view name = "DurationEntry";
  static constexpr auto fields = std::tuple{
      required("behaviorName", &R::behavior_name), optional("duration", &R::duration),
      required("startElapsed", &R::start_elapsed), optional("endElapsed", &R::end_elapsed),
      optional("wallSec", &R::wall_sec)};
};

template <> struct RecordFields<NarrativeEntry> {
  using R = NarrativeEntry;
  static constexpr std::string_view name = "NarrativeEntry";
  static constexpr auto fields = std::tuple{
      required("text", &R::text), optional("elapsed", &R::elapsed), optional("wallSec", &R::wall_sec),
      optional("tags", &R::tags)};
};

template <> struct RecordFields<AbcTag> {
  using R = AbcTag;
  static constexpr std::string_view name = "AbcTag";
  static constexpr auto fields = std::tuple{optional("tags", &R::tags), optional("text", &R::text)};
};

template <> struct RecordFields<AbcEntry> {
  using R = AbcEntry;
  static constexpr std::string_view name = "AbcEntry";
  static constexpr auto fields = std::tuple{
      required("behaviors", &R::behaviors),   optional("behaviorDescription", &R::behavior_description),
      optional("antecedent", &R::antecedent), optional("consequence", &R::consequence),
      optional("elapsed", &R::elapsed),       optional("wallSec", &R::wall_sec),
      optional("activity", &R::activity),     optional("activityText", &R::activity_text)};
};

template <> struct RecordFields<LogEntry> {
  using R = LogEntry;
  static constexpr std::string_view name = "LogEntry";
  static constexpr auto fields = std::tuple{
      required("text", &R::text), optional("interval", &R::interval), optional("tags", &R::tags),
      optional("elapsed", &R::elapsed), optional("wallSec", &R::wall_sec)};
};

template <> struct RecordFields<SummaryBehaviorStat> {
  using R = SummaryBehaviorStat;
  static constexpr std::string_view name = "BehaviorStat";
  static constexpr auto fields = std::tuple{
      optional("pct", &R::pct), optional<kind::Optional<kind::U32>>("occurred", &R::occurred),
      optional<kind::Optional<kind::U32>>("scored", &R::scored),
      optional<kind::Optional<kind::U32>>("total", &R::total), optional("rate", &R::rate)};
};

template <> struct RecordFields<BehaviorDefinition> {
  using R = BehaviorDefinition;
  static constexpr std::string_view name = "BehaviorDefinition";
  static constexpr auto fields = std::tuple{required("name", &R::name), optional("definition", &R::definition)};
};

}  // namespace palisor::ai_inputs

PALISOR_DECLARE_AI_INPUT(ActivitySetEntry)
PALISOR_DECLARE_AI_INPUT(ActivityLogEntry)
PALISOR_DECLARE_AI_INPUT(LatencyEntry)
PALISOR_DECLARE_AI_INPUT(DurationEntry)
PALISOR_DECLARE_AI_INPUT(NarrativeEntry)
PALISOR_DECLARE_AI_INPUT(AbcTag)
PALISOR_DECLARE_AI_INPUT(AbcEntry)
PALISOR_DECLARE_AI_INPUT(LogEntry)
PALISOR_DECLARE_AI_INPUT(SummaryBehaviorStat)
PALISOR_DECLARE_AI_INPUT(BehaviorDefinition)
