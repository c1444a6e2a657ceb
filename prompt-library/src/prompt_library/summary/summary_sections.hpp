// The pieces the summary prompt reshapes the observation block with: the choice predicates, the
// activity split of interval data (how far a behaviour's occurrence inside one activity departs
// from the whole session), the observer's notes interleaved with activity changes and duration
// episodes, and line transforms. Only strip_entry_stamps fails. Pure functions, any thread.
#pragma once

#include "ai_inputs/summary_input.hpp"
#include "prompt_library/activity_segments.hpp"
#include "prompt_library/summary/observation_data.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palisor::prompt_library::summary {

using ai_inputs::SummaryPromptInput;

struct IntervalFlag {
  bool occurred = false;  // never true for an interval that was not scored
  bool scored = false;
  bool operator==(const IntervalFlag&) const = default;
};

using Span = std::pair<std::int64_t, std::int64_t>;  // (start, end) in elapsed seconds

struct LabelGroup {
  std::string label;
  std::vector<Span> spans;
  bool operator==(const LabelGroup&) const = default;
};

struct SpreadRow {
  std::string name;
  double spread = 0.0;  // percentage points
  bool operator==(const SpreadRow&) const = default;
};

using StampList = std::vector<std::optional<double>>;

// No log, ABC or narrative entry, and no session notes (blank notes count as notes).
bool lacks_qualitative_entries(const SummaryPromptInput& input);
bool is_interval_method(std::string_view method);
std::vector<ActivitySegment> session_activity_segments(const SummaryPromptInput& input);

// One flag per interval of `data`: peer intervals and cells that are absent, null or
// "needs_review" are not scored; true or the number 1 occurred.
std::vector<IntervalFlag> interval_flags_for_behavior(const SummaryPromptInput& input, std::size_t behavior);

std::vector<LabelGroup> group_segments_by_label(std::span<const ActivitySegment> segments);

// Whether interval i's midpoint (i + 0.5) × interval_sec lies in [start, end) of some span.
bool interval_midpoint_in_spans(std::size_t i, std::span<const Span> spans, double interval_sec);
// The next position from [it, end) inside the spans (it is advanced past it), or nothing.
std::optional<std::size_t> next_interval_in_spans(std::span<const std::size_t>::iterator& it,
                                                  std::span<const std::size_t>::iterator end,
                                                  std::span<const Span> spans, double interval_sec);
// Interval i is scored and inside the spans; i must be a position of `flags`.
bool interval_in_spans(std::span<const IntervalFlag> flags, std::span<const Span> spans, double interval_sec,
                       std::size_t i);

// Per behaviour with a scored interval: the largest departure of an activity (with at least 10
// scored intervals) from the whole session. Empty without behaviours, a positive interval length
// or two activity labels.
std::vector<SpreadRow> activity_rate_spread(const SummaryPromptInput& input, std::span<const ActivitySegment> segments);
// Adds the names whose spread is at least 15.
std::set<std::string> collect_spread_behaviors(std::span<const SpreadRow> rows, std::set<std::string> names = {});

std::vector<EpisodeRow> duration_episode_rows(std::span<const ai_inputs::DurationEntry> entries);
// Stable, by start, then by text byte for byte.
void sort_episode_rows(std::vector<EpisodeRow>& rows);

StampList narrative_elapsed_list(std::span<const ai_inputs::NarrativeEntry> entries);
// The printed stamp: nothing without elapsed, else the wall-clock seconds when given, else elapsed.
StampList narrative_stamp_list(std::span<const ai_inputs::NarrativeEntry> entries);
StampList log_elapsed_list(std::span<const ai_inputs::LogEntry> entries);
StampList log_stamp_list(std::span<const ai_inputs::LogEntry> entries);

// The notes as "  - [{clock}] {note}" lines, with "  -- Activity: …" before the first note after
// an activity change and "  -- Event at …" for each episode at its place.
std::vector<std::string> merge_note_timeline(std::span<const std::string> notes, const StampList& elapsed,
                                             const StampList& stamps, std::span<const ActivitySegment> segments,
                                             std::int64_t clock_start, std::span<const EpisodeRow> episodes,
                                             bool minutes_only);
// Moves the activity cursor past the segments that start by the row's start, then appends the
// row's "  -- Event at {clock}: {text}" line.
void episode_event_line(const EpisodeRow& row, std::size_t& cursor, std::span<const ActivitySegment> segments,
                        std::int64_t clock_start, bool minutes_only, std::vector<std::string>& out);

struct StampMark {
  bool timed = false;
  double seconds = 0.0;
};

// Removes the "{m}:{ss} —" stamp (and one blank after it) from each timed line; surplus lines
// are dropped. A timed line without its stamp fails with "r17: timed entry lost its stamp: {line}".
std::expected<std::vector<std::string>, std::string> strip_entry_stamps(std::span<const std::string> lines,
                                                                       std::span<const StampMark> marks);

// "10:05:30" as "10:05"; any other word unchanged.
std::string shorten_clock_token(std::string_view word);
// Without a final "[…]" holding no bracket, trimmed at the end; otherwise unchanged.
std::string strip_trailing_brackets(std::string_view text);
std::vector<std::string> bullet_lines(std::span<const std::string> texts);
// "{label} {pct}%" with whole_or_under_one.
std::vector<std::string> format_name_percent_lines(std::span<const std::pair<std::string, double>> rows);

}  // namespace palisor::prompt_library::summary
