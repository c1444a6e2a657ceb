/*
 * Turns one session into the text of the observation block. The two view builders wrap either
 * input type in one ObservationView that borrows the input's lists, and render_observation_data
 * appends the sections to a single string in a fixed order. The method code in the config steers
 * which sections and figures appear. Behaviours are paired with their stats by position, but with
 * duration and latency entries by name. The line shapes are also an interface: the summary prompt
 * matches them again when it reshapes the block.
 */
#include "prompt_library/summary/observation_data.hpp"

#include "prompt_library/escaping.hpp"
#include "prompt_library/numbers.hpp"
#include "prompt_library/portrait_pipeline/shared_blocks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace palisor::prompt_library::summary {
namespace {

using ai_inputs::SummaryBehaviorStat;

// Method codes and the wording printed for them. The rest of the code compares the codes, so
// wording can change without touching the branches, except that the summary prompt looks for
// "frequency/event recording" literally in order to shorten it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kMethodNames{{
    {"ABC", "ABC narrative recording"},
    {"LATENCY", "latency recording"},
    {"DURATION", "duration recording"},
    {"FREQUENCY", "frequency/event recording"},
    {"ANECDOTAL", "anecdotal recording"},
    {"WHOLE_INTERVAL", "whole interval recording"},
    {"MOMENTARY_TIME", "momentary time sampling"},
    {"PARTIAL_INTERVAL", "partial interval recording"},
}};

// An unknown code comes back unchanged. In that case the result views the caller's own characters,
// so it must not outlive the argument.
std::string_view display_name(std::string_view method) {
  for (const auto& [code, name] : kMethodNames) {
    if (code == method) return name;
  }
  return method;
}

bool interval_method(std::string_view method) {
  return method == "WHOLE_INTERVAL" || method == "MOMENTARY_TIME" || method == "PARTIAL_INTERVAL";
}

// An absent list and an empty one look the same to the callers. The span borrows the vector inside
// the optional, so that optional has to stay alive and unchanged while the span is in use.
template <class T>
std::span<const T> observation_items(const std::optional<std::vector<T>>& list) {
  return list ? std::span<const T>(*list) : std::span<const T>{};
}

// An empty string counts as absent, so an optional line is left out instead of being printed with
// nothing after its label.
bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

// CR, LF (a CR LF pair as one), U+2028 and U+2029 as single spaces: a one-line slot stays one line.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("\r\n")) {
      out += ' ';
      // Skips the LF of the pair, which would otherwise add a second space.
      ++i;
    } else if (text[i] == '\r' || text[i] == '\n') {
      out += ' ';
    } else if (rest.starts_with("\u2028") || rest.starts_with("\u2029")) {
      out += ' ';
      // Each of these separators takes three bytes in UTF-8: two are skipped here and the third by
      // the loop's own increment.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string escaped_line(std::string_view text) { return escape_xml(one_line(text)); }

// Brings its own leading space and is empty when there are no tags, so callers append it without a
// test. Tags "a" and "b" give " [a, b]".
std::string tag_list(const std::optional<std::vector<std::string>>& tags) {
  if (!tags || tags->empty()) return {};
  std::string out = " [";
  for (std::size_t i = 0; i < tags->size(); ++i) out += (i == 0 ? "" : ", ") + escaped_line((*tags)[i]);
  return out + "]";
}

// "add 0.5, then truncate", the rounding of this block.
std::int64_t rounded(double value) { return truncate_to_i64(value + 0.5); }

// Running count, sum and extremes of the values added so far. The first value sets both min and
// max, since comparing it with the initial 0.0 would leave min at 0 for positive values. Adding 30
// and then 12 gives n 2, sum 42, min 12, max 30. While n is 0 there is no mean to take, so the
// callers return before dividing.
struct Spread {
  std::size_t n = 0;
  double sum = 0.0;
  double min = 0.0;
  double max = 0.0;
  void add(double value) {
    min = n == 0 ? value : std::min(min, value);
    max = n == 0 ? value : std::max(max, value);
    sum += value;
    ++n;
  }
};

// Gathers the entries that carry this behaviour's name and a duration, and returns a complete line
// with its line break, or nothing when none match.
std::string duration_figure(const ObservationView& view, std::string_view name) {
  Spread s;
  for (const auto& entry : view.duration_entries) {
    if (entry.behavior_name == name && entry.duration) s.add(*entry.duration);
  }
  if (s.n == 0) return {};
  // The total and the range are truncated while the mean and the percentage are rounded. Durations
  // 30.6 and 40.3 in a 600-second session sum to 70.9: total 70s, mean 35.45 shown as 35s, range
  // 30-40s, and 11.8 shown as 12% of session. The mean and the percentage use the untruncated sum.
  const std::int64_t tot = truncate_to_i64(s.sum);
  const std::int64_t mean = rounded(s.sum / static_cast<double>(s.n));
  std::string total;
  // A session length of 0 means it was not given, so the share is left out and the division by
  // zero avoided.
  if (view.session_seconds > 0) {
    const std::int64_t pct = rounded(s.sum / view.session_seconds * 100.0);
    total = tot <= 59 ? fmt::format("{}s ({}% of session)", tot, pct)
                      : fmt::format("{}s ({}; {}% of session)", tot,
                                    format_minutes_seconds(static_cast<std::uint64_t>(tot)), pct);
  } else {
    total = tot <= 59 ? fmt::format("{}s", tot)
                      : fmt::format("{}s ({})", tot, format_minutes_seconds(static_cast<std::uint64_t>(tot)));
  }
  return fmt::format("      Duration: {} episode{}, total {}, mean {}, range {}-{}s\n", s.n, s.n == 1 ? "" : "s", total,
                     format_seconds_phrase(mean), truncate_to_i64(s.min), truncate_to_i64(s.max));
}

// Opportunities without a response are left out of the count and the mean; entry_blocks reports
// them on a line of their own. Latencies 4 and 7 have a mean of 5.5, printed as "mean 6s, range
// 4-7s". With a single opportunity the range is dropped, as it would only repeat one value.
std::string latency_figure(const ObservationView& view, std::string_view name) {
  Spread s;
  for (const auto& entry : view.latency_entries) {
    if (entry.behavior_name == name && !entry.no_response && entry.latency) s.add(*entry.latency);
  }
  if (s.n == 0) return {};
  const std::string range =
      s.n == 1 ? std::string() : fmt::format(", range {}-{}s", truncate_to_i64(s.min), truncate_to_i64(s.max));
  return fmt::format("      Latency: {} opportunit{}, mean {}{}\n", s.n, s.n == 1 ? "y" : "ies",
                     format_seconds_phrase(rounded(s.sum / static_cast<double>(s.n))), range);
}

std::string count_phrase(const SummaryBehaviorStat& stat) {
  const auto total = stat.total.value_or(0);
  return fmt::format("{} {}", total, total == 1 ? "event" : "events");
}

// Stats belong to the behaviour at the same index. The result is null when the list is absent or
// shorter than the behaviours, so callers must test it before use.
const SummaryBehaviorStat* stat_at(const std::optional<std::vector<SummaryBehaviorStat>>& stats, std::size_t i) {
  return stats && i < stats->size() ? &(*stats)[i] : nullptr;
}

// Duration and latency figures are computed from the raw entries, the others are read from the
// stats at index i. An empty result means there is no line to print, which is the case for ABC and
// for a behaviour without stats.
std::string figure_line(const ObservationView& view, std::size_t i, std::string_view name) {
  const std::string_view method = view.config.method;
  if (method == "DURATION") return duration_figure(view, name);
  if (method == "LATENCY") return latency_figure(view, name);
  const SummaryBehaviorStat* s = stat_at(view.stats, i);
  if (!s || method == "ABC") return {};
  if (method == "FREQUENCY") {
    if (s->rate) return fmt::format("      Rate: {}, {} per minute\n", count_phrase(*s), format_one_decimal(*s->rate));
    return fmt::format("      Rate: {}\n", count_phrase(*s));
  }
  // The summary prompt finds "% (" and the closing "intervals)" in this line to cut the counts
  // off, so both must survive a change of wording.
  return fmt::format("      Interval occurrence: {}% ({}/{} scored intervals)\n", whole_or_under_one(s->pct.value_or(0.0)),
                     s->occurred.value_or(0), s->scored.value_or(0));
}

std::string peer_line(const ObservationView& view, std::size_t i) {
  const SummaryBehaviorStat* p = stat_at(view.peer_stats, i);
  const std::string_view method = view.config.method;
  if (!p || method == "ABC") return {};
  if (method == "FREQUENCY") {
    if (p->rate) return fmt::format("      Peer: {}, {} per minute\n", count_phrase(*p), format_one_decimal(*p->rate));
    return fmt::format("      Peer: {}\n", count_phrase(*p));
  }
  // A scored count recorded as zero leaves nothing to compare, so the line is dropped. An absent
  // count passes this test and prints as 0.
  if (p->scored && *p->scored == 0) return {};
  return fmt::format("      Peer: {}% ({}/{} intervals)\n", whole_or_under_one(p->pct.value_or(0.0)),
                     p->occurred.value_or(0), p->scored.value_or(0));
}

void context_block(const ObservationView& view, std::string& out) {
  const auto& config = view.config;
  out += "  <context>\n";
  out += fmt::format("    Student: {}\n",
                     student_label(one_line(config.student_name),
                                   config.student_pronouns ? std::optional(one_line(*config.student_pronouns))
                                                           : std::nullopt));
  // Set once both Date and Time have been printed; the session length is then left out below. A
  // time without a date is not printed and does not set it.
  bool stamped = false;
  if (present(config.date)) {
    out += fmt::format("    Date: {}\n", escaped_line(*config.date));
    if (present(config.time)) {
      out += fmt::format("    Time: {}\n", escaped_line(*config.time));
      stamped = true;
    }
  }
  out += fmt::format("    Method: {}\n", display_name(config.method));
  const std::string total_min = format_plain_float(config.total_min.value_or(0.0));
  const std::string interval_sec = format_plain_float(config.interval_sec.value_or(0.0));
  // ABC sessions get neither a length nor an interval line, hence the empty branch.
  if (config.method == "ABC") {
  } else if (interval_method(config.method)) {
    out += stamped ? fmt::format("    Interval: {} sec\n", interval_sec)
                   : fmt::format("    Duration: {} min | Interval: {} sec\n", total_min, interval_sec);
  } else if (!stamped) {
    out += fmt::format("    Duration: {} min\n", total_min);
  }
  if (present(config.context)) out += fmt::format("    Setting: {}\n", escaped_line(*config.context));
  out += "  </context>\n";
}

void behaviors_block(const ObservationView& view, std::string& out) {
  out += "  <behaviors>\n";
  const auto behaviors = observation_items(view.config.behaviors);
  // The index i is passed on because it also selects the stats and peer stats. Both line builders
  // return either a whole line or an empty string, so their results are appended untested.
  for (std::size_t i = 0; i < behaviors.size(); ++i) {
    const auto& behavior = behaviors[i];
    out += fmt::format("    <behavior name=\"{}\"", escaped_line(behavior.name));
    if (present(behavior.definition)) out += fmt::format(" definition=\"{}\"", escaped_line(*behavior.definition));
    out += ">\n";
    out += figure_line(view, i, behavior.name);
    out += peer_line(view, i);
    out += "    </behavior>\n";
  }
  out += "  </behaviors>\n";
}

void entry_blocks(const ObservationView& view, std::string& out) {
  const std::string_view method = view.config.method;
  if (method == "ABC" && !view.abc_entries.empty()) {
    out += fmt::format("  <abc_entries count=\"{}\">\n", view.abc_entries.size());
    for (std::size_t k = 0; k < view.abc_entries.size(); ++k) {
      out += fmt::format("    {}. {}\n", k + 1, portrait_pipeline::abc_entry_line(view.abc_entries[k], view.activity_set));
    }
    out += "  </abc_entries>\n";
  }
  // This line has to come straight after the behaviours section: the summary prompt looks for it
  // only on the line following "</behaviors>".
  if (method == "LATENCY") {
    const auto k = std::count_if(view.latency_entries.begin(), view.latency_entries.end(),
                                 [](const auto& entry) { return entry.no_response; });
    if (k > 0) out += fmt::format("  No response: {} opportunit{} (no latency recorded)\n", k, k == 1 ? "y" : "ies");
  }
  if (method == "ANECDOTAL" && !view.narrative_entries.empty()) {
    out += fmt::format("  <narrative_entries count=\"{}\">\n", view.narrative_entries.size());
    for (std::size_t k = 0; k < view.narrative_entries.size(); ++k) {
      out += view.numbered ? fmt::format("    {}. ", k + 1) : std::string("    ");
      out += narrative_entry_line(view.narrative_entries[k]) + "\n";
    }
    out += "  </narrative_entries>\n";
  }
  if (method == "DURATION" || method == "LATENCY") {
    // Collected before printing so that the count in the opening tag covers just the entries that
    // have a duration. The pointers refer to the view's own entries.
    std::vector<const ai_inputs::DurationEntry*> timed;
    for (const auto& entry : view.duration_entries) {
      if (entry.duration) timed.push_back(&entry);
    }
    if (!timed.empty()) {
      out += fmt::format("  <duration_events count=\"{}\">\n", timed.size());
      for (const auto* entry : timed) {
        out += fmt::format("    {}: {} (elapsed {}-{})\n", escaped_line(entry->behavior_name),
                           format_seconds_phrase(truncate_to_i64(*entry->duration)),
                           format_plain_float(entry->start_elapsed), format_plain_float(entry->end_elapsed.value_or(0.0)));
      }
      out += "  </duration_events>\n";
    }
  }
}

void log_block(const ObservationView& view, std::string& out) {
  if (view.log_entries.empty()) return;
  out += "  <observed_behaviors>\n";
  for (std::size_t k = 0; k < view.log_entries.size(); ++k) {
    const auto& entry = view.log_entries[k];
    // The summary prompt recognises both prefixes, "Note 3 (interval 7): " and "- ", and rejects
    // other lines in this section.
    out += view.numbered
               ? fmt::format("    Note {} (interval {}): {}", k + 1, entry.interval.value_or(0), escaped_line(entry.text))
               : fmt::format("    - {}", escaped_line(entry.text));
    out += tag_list(entry.tags) + "\n";
  }
  out += "  </observed_behaviors>\n";
}

}  // namespace

namespace {

// Both inputs carry the same members under the same names.
template <class Input>
ObservationView view_of(const Input& input, bool numbered) {
  // The fields are filled by position, so this order must follow the struct's declaration. An
  // absent length becomes 0, which duration_figure takes as not given.
  return ObservationView{input.config,
                         observation_items(input.log_entries),
                         observation_items(input.abc_entries),
                         observation_items(input.narrative_entries),
                         input.session_notes ? std::string_view(*input.session_notes) : std::string_view(),
                         observation_items(input.duration_entries),
                         observation_items(input.latency_entries),
                         input.stats,
                         input.peer_stats,
                         input.activity_set,
                         input.duration.value_or(0.0),
                         numbered};
}

}  // namespace

ObservationView claim_extraction_view(const ai_inputs::ClaimExtractionInput& input) { return view_of(input, true); }

ObservationView summary_view(const ai_inputs::SummaryPromptInput& input) { return view_of(input, false); }

std::string render_observation_data(const ObservationView& view) {
  std::string out = "<observation>\n";
  context_block(view, out);
  // Anecdotal sessions have no behaviours section, so figure_line and peer_line are not reached
  // for them.
  if (view.config.method != "ANECDOTAL") behaviors_block(view, out);
  entry_blocks(view, out);
  // Session notes are escaped but keep their line breaks, so this element may span several lines,
  // unlike the one-line entries.
  if (!view.session_notes.empty()) out += fmt::format("  <session_notes>{}</session_notes>\n", escape_xml(view.session_notes));
  log_block(view, out);
  out += "</observation>\n";
  return out;
}

std::string narrative_entry_line(const ai_inputs::NarrativeEntry& entry) {
  std::string line;
  if (entry.elapsed) {
    // The wall-clock value is used only if an elapsed time exists too; without one the entry gets
    // no stamp. Elapsed 65.4 with wall-clock 125.9 truncates to 125 and prints "2:05".
    const std::uint64_t secs = truncate_to_u64(entry.wall_sec.value_or(*entry.elapsed));
    line = fmt::format("{}:{:02} \u2014 {}", secs / 60, secs % 60, escaped_line(entry.text));
  } else {
    line = escaped_line(entry.text);
  }
  return line + tag_list(entry.tags);
}

std::string format_seconds_phrase(std::int64_t seconds) {
  // Negative values also leave here, so the cast to unsigned below sees 60 or more.
  if (seconds < 60) return fmt::format("{}s", seconds);
  return fmt::format("{}s ({})", seconds, format_minutes_seconds(static_cast<std::uint64_t>(seconds)));
}

// Minutes are not carried into hours: 3700 gives "61 min 40 s".
std::string format_minutes_seconds(std::uint64_t seconds) {
  const std::uint64_t minutes = seconds / 60;
  const std::uint64_t rest = seconds % 60;
  return rest == 0 ? fmt::format("{} min", minutes) : fmt::format("{} min {} s", minutes, rest);
}

std::optional<EpisodeRow> duration_episode_row(const ai_inputs::DurationEntry& entry) {
  if (!entry.duration) return std::nullopt;
  // With start 90.7, no wall-clock time and duration 75.2, start and stamp are both 90 and the
  // text ends in "episode, 75s (1 min 15 s)".
  return EpisodeRow{truncate_to_i64(entry.start_elapsed), truncate_to_i64(entry.wall_sec.value_or(entry.start_elapsed)),
                    fmt::format("{} episode, {}", entry.behavior_name,
                                format_seconds_phrase(truncate_to_i64(*entry.duration)))};
}

}  // namespace palisor::prompt_library::summary
