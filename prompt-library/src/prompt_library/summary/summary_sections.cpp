/*
 * Turns recorded session data into the figures and text lines that a summary prompt is built from.
 * On the interval side, raw cells become flags, activity segments are gathered by label, and the
 * two meet in activity_rate_spread, whose rows collect_spread_behaviors reduces to a set of names.
 * On the text side, entry lists become parallel elapsed and stamp lists, which merge_note_timeline
 * weaves together with activity segments and sorted episodes. The remaining functions are small
 * line transforms. No state is kept between calls; cursors and iterators belong to the caller and
 * are advanced by reference.
 */
#include "prompt_library/summary/summary_sections.hpp"

#include "prompt_library/clock_and_dates.hpp"
#include "prompt_library/numbers.hpp"
#include "prompt_library/words.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace palisor::prompt_library::summary {
namespace {

template <class T>
bool has_items(const std::optional<std::vector<T>>& list) {
  return list && !list->empty();
}

// `value` is one interval's row, indexed by behaviour. A row that is not an array, or is too
// short, counts as unscored rather than as a non-occurrence, so it stays out of the percentages'
// denominators. Only the exact number 1 occurs: 0 and 2 are both scored non-occurrences, as is any
// string other than "needs_review".
IntervalFlag flag_of_cell(const Json& value, std::size_t behavior) {
  if (!value.is_array() || value.size() <= behavior) return {};
  const Json& e = value[behavior];
  if (e.is_null()) return {};
  if (e.is_boolean()) return {e.get<bool>(), true};
  if (e.is_number()) return {e.get<double>() == 1.0, true};
  if (e.is_string()) return {false, e.get_ref<const std::string&>() != "needs_review"};
  return {false, true};
}

// Yields one slot per entry, empty ones included, so that position k still matches note k in
// merge_note_timeline. A wall-clock value on an entry without elapsed is ignored.
template <class Entry>
StampList stamps_of(std::span<const Entry> entries) {
  StampList out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    out.push_back(entry.elapsed ? std::optional(entry.wall_sec.value_or(*entry.elapsed)) : std::nullopt);
  }
  return out;
}

template <class Entry>
StampList elapsed_of(std::span<const Entry> entries) {
  StampList out;
  out.reserve(entries.size());
  for (const auto& entry : entries) out.push_back(entry.elapsed);
  return out;
}

std::string clock_text(std::int64_t clock_start, std::int64_t offset, bool minutes_only) {
  const ClockTime time = format_clock_time(clock_start, offset, minutes_only);
  return fmt::format("{} {}", time.clock, time.day_half);
}

// Rust-style debug quoting: the text in double quotes, with quotes, backslashes and control
// characters escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Plain char may be signed; without the cast, the bytes of a multi-byte UTF-8 character could
    // compare below 0x20 and be escaped one by one.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Trims the end only. The offset of the trimmed view inside `text` is the number of leading
// blanks, which is added back: "  ab " gives 2 + 2 = 4 characters, "  ab". This needs
// trim_white_space to return a view into the same buffer; the empty result is handled first, so
// its pointer is not used.
std::string_view section_trim_end(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

}  // namespace

bool lacks_qualitative_entries(const SummaryPromptInput& input) {
  if (has_items(input.log_entries) || has_items(input.abc_entries) || has_items(input.narrative_entries)) return false;
  return !input.session_notes || input.session_notes->empty();
}

bool is_interval_method(std::string_view method) {
  return method == "WHOLE_INTERVAL" || method == "MOMENTARY_TIME" || method == "PARTIAL_INTERVAL";
}

std::vector<ActivitySegment> session_activity_segments(const SummaryPromptInput& input) {
  return activity_segments(input.activity_log, input.activity_set);
}

std::vector<IntervalFlag> interval_flags_for_behavior(const SummaryPromptInput& input, std::size_t behavior) {
  if (!input.data) return {};
  // The interval count must be at least 2; a value of 1 would mark every interval as a peer
  // interval and leave nothing scored.
  const bool peer_rule = input.peer_enabled.value_or(false) && input.peer_every_n && *input.peer_every_n >= 2.0;
  std::vector<IntervalFlag> flags;
  flags.reserve(input.data->size());
  for (std::size_t i = 0; i < input.data->size(); ++i) {
    // Intervals are counted from 1 here, so with a value of 5 the indexes 4, 9, 14 are left
    // unscored whatever their cells hold.
    if (peer_rule && std::fmod(static_cast<double>(i + 1), *input.peer_every_n) == 0.0) {
      flags.push_back({});
    } else {
      flags.push_back(flag_of_cell((*input.data)[i], behavior));
    }
  }
  return flags;
}

// Groups keep the order in which labels first appear, and an activity that is resumed later adds a
// second span to its existing group.
std::vector<LabelGroup> group_segments_by_label(std::span<const ActivitySegment> segments) {
  std::vector<LabelGroup> groups;
  for (const auto& segment : segments) {
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.label == segment.label; });
    // The insertion may reallocate the vector, so the iterator it returns must replace the old one
    // before `group` is used below.
    if (group == groups.end()) group = groups.insert(groups.end(), LabelGroup{segment.label, {}});
    group->spans.emplace_back(segment.start_elapsed, segment.end_elapsed);
  }
  return groups;
}

// With 10-second intervals, interval 3 has its midpoint at 35: a span (30, 35) leaves it out and
// (35, 60) takes it in. The half-open test keeps a midpoint on a boundary from counting in both of
// two adjoining activities.
bool interval_midpoint_in_spans(std::size_t i, std::span<const Span> spans, double interval_sec) {
  const double m = (static_cast<double>(i) + 0.5) * interval_sec;
  return std::any_of(spans.begin(), spans.end(), [m](const Span& span) {
    return static_cast<double>(span.first) <= m && m < static_cast<double>(span.second);
  });
}

std::optional<std::size_t> next_interval_in_spans(std::span<const std::size_t>::iterator& it,
                                                  std::span<const std::size_t>::iterator end,
                                                  std::span<const Span> spans, double interval_sec) {
  while (it != end) {
    // The iterator moves on before the test, so a caller that loops until nothing is returned sees
    // each matching position once and always finishes.
    const std::size_t i = *it++;
    if (interval_midpoint_in_spans(i, spans, interval_sec)) return i;
  }
  return std::nullopt;
}

bool interval_in_spans(std::span<const IntervalFlag> flags, std::span<const Span> spans, double interval_sec,
                       std::size_t i) {
  return flags[i].scored && interval_midpoint_in_spans(i, spans, interval_sec);
}

std::vector<SpreadRow> activity_rate_spread(const SummaryPromptInput& input, std::span<const ActivitySegment> segments) {
  const auto& config = input.config;
  // The negated comparison also turns away a NaN interval length, which `<= 0.0` would let
  // through.
  if (!config.behaviors || !config.interval_sec || !(*config.interval_sec > 0.0) || segments.size() < 2) return {};
  const std::vector<LabelGroup> groups = group_segments_by_label(segments);
  // Several segments may still share one label, which leaves no second activity to compare with.
  if (groups.size() < 2) return {};
  const double interval_sec = *config.interval_sec;
  std::vector<SpreadRow> rows;
  for (std::size_t b = 0; b < config.behaviors->size(); ++b) {
    const std::vector<IntervalFlag> flags = interval_flags_for_behavior(input, b);
    std::vector<std::size_t> scored;
    std::size_t occurred = 0;
    for (std::size_t i = 0; i < flags.size(); ++i) {
      if (!flags[i].scored) continue;
      scored.push_back(i);
      occurred += flags[i].occurred ? 1 : 0;
    }
    // Skipping here also avoids a division by zero below; such a behaviour gets no row at all.
    if (scored.empty()) continue;
    const double overall = static_cast<double>(occurred) * 100.0 / static_cast<double>(scored.size());
    double spread = 0.0;
    const std::span<const std::size_t> positions(scored);
    for (const auto& group : groups) {
      std::size_t inside = 0;
      std::size_t inside_occurred = 0;
      // Each group rescans the scored positions from the start, since spans of different
      // activities can interleave.
      auto it = positions.begin();
      while (const auto i = next_interval_in_spans(it, positions.end(), group.spans, interval_sec)) {
        ++inside;
        inside_occurred += flags[*i].occurred ? 1 : 0;
      }
      // Small samples swing too far to compare. If every activity falls under 10, the behaviour
      // still gets a row, with spread 0.
      if (inside < 10) continue;
      const double pct = static_cast<double>(inside_occurred) * 100.0 / static_cast<double>(inside);
      // With 30 of 100 scored intervals occurring overall and 10 of 20 inside an activity, the
      // departure is |50 - 30| = 20 points, which passes the threshold in
      // collect_spread_behaviors.
      spread = std::max(spread, std::fabs(pct - overall));
    }
    rows.push_back({(*config.behaviors)[b].name, spread});
  }
  return rows;
}

// `names` is taken by value and returned, so results can be accumulated over calls; behaviours
// sharing a name collapse into one.
std::set<std::string> collect_spread_behaviors(std::span<const SpreadRow> rows, std::set<std::string> names) {
  for (const auto& row : rows) {
    if (row.spread >= 15.0) names.insert(row.name);
  }
  return names;
}

std::vector<EpisodeRow> duration_episode_rows(std::span<const ai_inputs::DurationEntry> entries) {
  std::vector<EpisodeRow> rows;
  for (const auto& entry : entries) {
    if (auto row = duration_episode_row(entry)) rows.push_back(std::move(*row));
  }
  return rows;
}

// merge_note_timeline stops at the first episode that starts after the current note, so its
// episodes must be in this order.
void sort_episode_rows(std::vector<EpisodeRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const EpisodeRow& a, const EpisodeRow& b) {
    return a.start != b.start ? a.start < b.start : a.text < b.text;
  });
}

StampList narrative_elapsed_list(std::span<const ai_inputs::NarrativeEntry> entries) { return elapsed_of(entries); }
StampList narrative_stamp_list(std::span<const ai_inputs::NarrativeEntry> entries) { return stamps_of(entries); }
StampList log_elapsed_list(std::span<const ai_inputs::LogEntry> entries) { return elapsed_of(entries); }
StampList log_stamp_list(std::span<const ai_inputs::LogEntry> entries) { return stamps_of(entries); }

// Advancing the cursor here means that activities begun by the time of the episode get no
// "Activity" line of their own at the next note.
void episode_event_line(const EpisodeRow& row, std::size_t& cursor, std::span<const ActivitySegment> segments,
                        std::int64_t clock_start, bool minutes_only, std::vector<std::string>& out) {
  while (cursor < segments.size() && segments[cursor].start_elapsed <= row.start) ++cursor;
  out.push_back(fmt::format("  -- Event at {}: {}", clock_text(clock_start, row.stamp, minutes_only), row.text));
}

// Elapsed times decide where a line goes, while stamps are only printed. Both cursors move forward
// only, so notes, segments and episodes are expected in time order; surplus entries of the longer
// lists are dropped.
std::vector<std::string> merge_note_timeline(std::span<const std::string> notes, const StampList& elapsed,
                                             const StampList& stamps, std::span<const ActivitySegment> segments,
                                             std::int64_t clock_start, std::span<const EpisodeRow> episodes,
                                             bool minutes_only) {
  const std::size_t n = std::min({notes.size(), elapsed.size(), stamps.size()});
  std::vector<std::string> out;
  std::size_t r = 0;
  std::size_t cursor = 0;
  for (std::size_t k = 0; k < n; ++k) {
    // A note without an elapsed time stays in its place in the list and triggers neither episodes
    // nor activity lines.
    if (elapsed[k]) {
      const double e = *elapsed[k];
      // An episode starting at the same second as the note is printed before it.
      while (r < episodes.size() && static_cast<double>(episodes[r].start) <= e) {
        episode_event_line(episodes[r], cursor, segments, clock_start, minutes_only, out);
        ++r;
      }
      // Taken after the episodes have moved the cursor, so only segments passed by this note
      // itself are announced.
      const std::size_t before = cursor;
      while (cursor < segments.size() && static_cast<double>(segments[cursor].start_elapsed) <= e) ++cursor;
      if (cursor > before) {
        // When several segments were passed since the last note, only the latest is announced:
        // with starts at 0, 60 and 120, a note at 10 followed by one at 130 shows the first and
        // third.
        const ActivitySegment& last = segments[cursor - 1];
        out.push_back(fmt::format("  -- Activity: {} {}", last.label,
                                  format_clock_range(clock_start, last.start_wall_sec, last.end_wall_sec, minutes_only)));
      }
    }
    if (stamps[k]) {
      out.push_back(fmt::format("  - [{}] {}", clock_text(clock_start, truncate_to_i64(*stamps[k]), minutes_only), notes[k]));
    } else {
      out.push_back(fmt::format("  - {}", notes[k]));
    }
  }
  // Episodes later than the last timed note are appended here, as are all of them when no note has
  // a time.
  for (; r < episodes.size(); ++r) episode_event_line(episodes[r], cursor, segments, clock_start, minutes_only, out);
  return out;
}

std::expected<std::vector<std::string>, std::string> strip_entry_stamps(std::span<const std::string> lines,
                                                                       std::span<const StampMark> marks) {
  const std::size_t n = std::min(lines.size(), marks.size());
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::string& line = lines[k];
    if (!marks[k].timed) {
      out.push_back(line);
      continue;
    }
    // Fractions are cut, not rounded, and minutes are not folded into hours: 125.9 gives "2:05"
    // and 3725 gives "62:05". The stamp must match the line's text byte for byte.
    const std::uint64_t c = truncate_to_u64(marks[k].seconds);
    const std::string stamp = fmt::format("{}:{:02} \u2014", c / 60, c % 60);
    if (!std::string_view(line).starts_with(stamp)) {
      // One mismatch discards the lines already stripped; the offending line is quoted so that
      // control characters show in the message.
      return std::unexpected("r17: timed entry lost its stamp: " + debug_quoted(line));
    }
    std::size_t cut = stamp.size();
    if (cut < line.size() && line[cut] == ' ') ++cut;
    out.push_back(line.substr(cut));
  }
  return out;
}

std::string shorten_clock_token(std::string_view word) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  while (true) {
    const std::size_t colon = word.find(':', from);
    parts.push_back(word.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  // An empty part fails the test, so "10::30" stays as it is, and so does "10:05:30," because of
  // its comma. Ranges are not checked.
  const bool digits = std::all_of(parts.begin(), parts.end(), [](std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  });
  if (parts.size() != 3 || !digits) return std::string(word);
  return fmt::format("{}:{}", parts[0], parts[1]);
}

// "Hitting [3 of 10] " becomes "Hitting". When nothing is removed, the text comes back with its
// trailing blanks intact.
std::string strip_trailing_brackets(std::string_view text) {
  const std::string_view t = section_trim_end(text);
  if (!t.ends_with(']')) return std::string(text);
  const std::size_t open = t.rfind('[');
  if (open == std::string_view::npos) return std::string(text);
  // The length cannot underflow: the text ends with ']', so `open` is at most size - 2, and "[]"
  // gives an empty inside.
  const std::string_view inside = t.substr(open + 1, t.size() - open - 2);
  // As `open` is the last '[', only a ']' can be found here, as in "a [b [c]]", which is left
  // whole.
  if (inside.find_first_of("[]") != std::string_view::npos) return std::string(text);
  return std::string(section_trim_end(t.substr(0, open)));
}

// Uses the same indent and dash as the unstamped notes in merge_note_timeline.
std::vector<std::string> bullet_lines(std::span<const std::string> texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.push_back("  - " + text);
  return out;
}

std::vector<std::string> format_name_percent_lines(std::span<const std::pair<std::string, double>> rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& [label, pct] : rows) out.push_back(fmt::format("{} {}%", label, whole_or_under_one(pct)));
  return out;
}

}  // namespace palisor::prompt_library::summary
