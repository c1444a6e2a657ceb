/*
 * Renders one observation session as a system message and a tagged user message. Validation runs
 * first, so the block builders can count on a known method name and on rates that carry a figure.
 * The user text then grows in a fixed order: context, behaviours, the method's own block, observer
 * notes, activity breakdown, word budget. A block with nothing to show comes back as an empty
 * string, so the caller appends it without a test. One check is left for the method's block, and
 * its failure discards the text built up to that point.
 */
#include "prompt_library/portrait_pipeline/session_digest.hpp"

#include "prompt_library/escaping.hpp"
#include "prompt_library/numbers.hpp"
#include "prompt_library/portrait_pipeline/shared_blocks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <set>
#include <utility>

namespace palisor::prompt_library::portrait_pipeline {
namespace {

using ai_inputs::AbcEntry;
using ai_inputs::BehaviorRate;
using ai_inputs::SessionDigestInput;

// Matched exactly, case included. A name without a branch of its own further down, such as
// ANECDOTAL, gets the defaults: a "... recording" method line, rates shown as interval percentages
// and no method block.
constexpr std::array<std::string_view, 8> kMethods = {"PARTIAL_INTERVAL", "WHOLE_INTERVAL", "MOMENTARY_TIME",
                                                      "FREQUENCY",        "ABC",            "ANECDOTAL",
                                                      "DURATION",         "LATENCY"};

// Decides only the wording of the method line; rate checks and rate figures split FREQUENCY from
// everything else instead.
bool is_interval_method(std::string_view method) {
  return method == "PARTIAL_INTERVAL" || method == "WHOLE_INTERVAL" || method == "MOMENTARY_TIME";
}

// "PARTIAL_INTERVAL" as "partial interval".
std::string lower_case_name(std::string_view method) {
  std::string out;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold.
  for (const char c : method) out += c == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An absent list and an empty one both give 0, so a non-zero result also tells the caller that the
// optional may be dereferenced.
template <class T>
std::size_t count_of(const std::optional<std::vector<T>>& list) {
  return list ? list->size() : 0;
}

// Nothing is trimmed here: a text made only of spaces counts as present.
bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

std::optional<std::string> check_rates(const std::optional<std::vector<BehaviorRate>>& rates, bool frequency,
                                       std::string_view prefix) {
  if (!rates) return std::nullopt;
  for (const auto& rate : *rates) {
    if (rate.pct) {
      if (auto fault = check_non_negative(fmt::format("{}.pct", prefix), *rate.pct)) return fault;
      if (rate.count) {
        if (auto fault = check_non_negative(fmt::format("{}.count", prefix), *rate.count)) return fault;
      }
    } else if (frequency && rate.count) {
      if (auto fault = check_non_negative(fmt::format("{}.count", prefix), *rate.count)) return fault;
    } else {
      return fmt::format("{}.pct must be present unless FREQUENCY count-only", prefix);
    }
  }
  return std::nullopt;
}

// A total takes precedence over a pct, in the same order as the rendering: once total is set, pct
// is neither checked nor shown. A total without a rate passes and is rendered as a bare event
// count.
std::optional<std::string> check_breakdown(const SessionDigestInput& input) {
  if (!input.activity_breakdown) return std::nullopt;
  for (const auto& activity : *input.activity_breakdown) {
    for (const auto& rate : activity.behavior_rates) {
      if (rate.total) {
        if (auto fault = check_non_negative("activityBreakdown.behaviorRate.total", *rate.total)) return fault;
        if (rate.rate) {
          if (auto fault = check_non_negative("activityBreakdown.behaviorRate.rate", *rate.rate)) return fault;
        }
      } else if (rate.pct) {
        if (auto fault = check_non_negative("activityBreakdown.behaviorRate.pct", *rate.pct)) return fault;
      } else {
        return std::string("activityBreakdown.behaviorRate must carry pct or total+rate");
      }
    }
  }
  return std::nullopt;
}

// Checks 1 to 5, in order; the ABC counting-list check runs while the method block is rendered.
std::optional<std::string> check_input(const SessionDigestInput& input) {
  if (std::find(kMethods.begin(), kMethods.end(), input.method) == kMethods.end()) {
    return fmt::format("Unknown observation method: {}", input.method);
  }
  if (auto fault = check_non_negative("duration", input.duration)) return fault;
  const bool frequency = input.method == "FREQUENCY";
  // Student and peer rates are held to the same rule because both end up in rate_figure. The
  // checks run for ABC as well, although its digest shows neither rates nor breakdown, so a
  // negative figure there still fails the build.
  if (auto fault = check_rates(input.behavior_rates, frequency, "behaviorRate")) return fault;
  if (auto fault = check_rates(input.peer_behavior_rates, frequency, "peerBehaviorRate")) return fault;
  return check_breakdown(input);
}

// ABC reports its number of entries in place of minutes. PARTIAL_INTERVAL with 60 intervals over
// 10 minutes reads "Method: partial interval, 60 intervals, 10 minutes"; an absent interval count
// is shown as 0.
std::string method_line(const SessionDigestInput& input, std::uint64_t wall_minutes) {
  if (is_interval_method(input.method)) {
    return fmt::format("    Method: {}, {} intervals, {} minutes\n", lower_case_name(input.method),
                       input.interval_count.value_or(0), wall_minutes);
  }
  if (input.method == "FREQUENCY") return fmt::format("    Method: frequency recording, {} minutes\n", wall_minutes);
  if (input.method == "ABC") {
    const std::size_t n = count_of(input.abc_entries);
    return fmt::format("    Method: ABC recording, {} {}\n", n, n == 1 ? "entry" : "entries");
  }
  return fmt::format("    Method: {} recording, {} minutes\n", lower_case_name(input.method), wall_minutes);
}

// The figure of one rate line after its label: FREQUENCY shows the count and the rate per minute,
// every other method the interval percentage.
std::string rate_figure(const BehaviorRate& rate, bool frequency) {
  // check_rates has already refused a missing pct outside FREQUENCY, so the fallback to 0.0 is not
  // reached for checked input.
  if (!frequency) return whole_or_under_one(rate.pct.value_or(0.0)) + "%";
  // Under FREQUENCY the pct field holds a rate per minute, not a percentage: count 12 with pct 0.8
  // reads "12 (0.8 per minute)".
  if (rate.count && rate.pct) return fmt::format("{} ({} per minute)", round_to_u64(*rate.count), format_one_decimal(*rate.pct));
  if (rate.pct) return fmt::format("{} per minute", format_one_decimal(*rate.pct));
  return std::to_string(round_to_u64(rate.count.value_or(0.0)));
}

std::string behaviors_block(const SessionDigestInput& input) {
  if (input.method == "ABC" || count_of(input.behavior_rates) == 0) return {};
  const bool frequency = input.method == "FREQUENCY";
  std::string out = "  <behaviors>\n";
  for (const auto& rate : *input.behavior_rates) {
    out += fmt::format("    <behavior name=\"{}\">\n", escape_xml(rate.name));
    if (frequency) {
      // The label has to follow the same case split as rate_figure: "Rate" only when the figure is
      // per minute without a count, otherwise "Count".
      out += fmt::format("      {}: {}\n", rate.pct && !rate.count ? "Rate" : "Count", rate_figure(rate, true));
    } else {
      out += fmt::format("      Interval occurrence: {}\n", rate_figure(rate, false));
    }
    if (input.peer_behavior_rates) {
      const auto& peers = *input.peer_behavior_rates;
      // Peers are joined by exact name and the first match wins. A peer behaviour the student list
      // lacks is not shown, and the form of the peer figure depends on the peer's own fields, not
      // on the student's.
      const auto peer = std::find_if(peers.begin(), peers.end(), [&](const BehaviorRate& p) { return p.name == rate.name; });
      if (peer != peers.end()) out += fmt::format("      Peer: {}\n", rate_figure(*peer, frequency));
    }
    out += "    </behavior>\n";
  }
  out += "  </behaviors>\n";
  return out;
}

std::string observer_notes_block(const SessionDigestInput& input) {
  if (count_of(input.notes) == 0) return {};
  std::string out = "  <observer_notes>\n";
  for (const auto& note : *input.notes) {
    std::string time;
    // elapsed decides whether a time is shown at all; wall_sec only replaces its value. Minutes do
    // not roll over into hours, so 3725 seconds gives "[62:05] ".
    if (note.elapsed) {
      const std::uint64_t t = truncate_to_u64(note.wall_sec.value_or(*note.elapsed));
      time = fmt::format("[{}:{:02}] ", t / 60, t % 60);
    }
    std::string tags;
    if (note.tags && !note.tags->empty()) {
      std::vector<std::string> escaped;
      for (const auto& tag : *note.tags) escaped.push_back(escape_xml(tag));
      tags = fmt::format("[{}] ", fmt::join(escaped, ", "));
    }
    // The time and tag parts carry their own trailing space, so a part left out leaves no gap.
    out += fmt::format("    {}{}{}\n", time, tags, escape_xml(note.text));
  }
  out += "  </observer_notes>\n";
  return out;
}

std::string activity_breakdown_block(const SessionDigestInput& input) {
  if (input.method == "ABC" || count_of(input.activity_breakdown) == 0) return {};
  std::string out = "  <activity_breakdown>\n";
  for (const auto& activity : *input.activity_breakdown) {
    out += fmt::format("    <activity name=\"{}\" time_pct=\"{}\">\n", escape_xml(activity.activity), activity.time_pct);
    for (const auto& rate : activity.behavior_rates) {
      std::string figure;
      // Tests the fields in the order check_breakdown does, so the last branch is reached only
      // with a checked pct. Total 7 with rate 1.4 gives "7 events (1.4/min)".
      if (rate.total && rate.rate) {
        figure = fmt::format("{} events ({}/min)", truncate_to_i64(*rate.total), format_one_decimal(*rate.rate));
      } else if (rate.total) {
        figure = fmt::format("{} events", truncate_to_i64(*rate.total));
      } else {
        figure = whole_or_under_one(rate.pct.value_or(0.0)) + "%";
      }
      out += fmt::format("      <behavior name=\"{}\">{}</behavior>\n", escape_xml(rate.name), figure);
    }
    out += "    </activity>\n";
  }
  out += "  </activity_breakdown>\n";
  return out;
}

// The method's own block, or the counting-list fault of an ABC session.
std::expected<std::string, std::string> method_block(const SessionDigestInput& input) {
  if (input.method == "DURATION") {
    std::vector<const ai_inputs::DurationEntry*> timed;
    if (input.duration_entries) {
      for (const auto& entry : *input.duration_entries) {
        // Entries without a duration are dropped here because duration_summary_block would count
        // them as episodes of 0 s and pull the mean down: 10, none and 20 give two episodes with a
        // mean of 15, not three with a mean of 10. The pointers refer into input, which outlives
        // the call.
        if (entry.duration) timed.push_back(&entry);
      }
    }
    return duration_summary_block(timed, input.duration);
  }
  if (input.method == "LATENCY") {
    return input.latency_entries ? latency_summary_block(*input.latency_entries) : std::string();
  }
  if (input.method == "ABC") {
    // A counting list must be as long as the entry list, and an absent entry list counts as 0, so
    // a non-empty counting list on its own fails. No counting list at all is fine.
    if (input.abc_counting_entries && input.abc_counting_entries->size() != count_of(input.abc_entries)) {
      return std::unexpected(fmt::format("abcCountingEntries length {} != abcEntries length {}",
                                         input.abc_counting_entries->size(), count_of(input.abc_entries)));
    }
    // A named empty vector lets the conditional below yield a reference; a temporary in its place
    // would force a copy of the entries.
    static const std::vector<AbcEntry> kNone;
    return abc_entries_block(input.abc_entries ? *input.abc_entries : kNone, input.abc_counting_entries,
                             input.activity_set);
  }
  return std::string();
}

unsigned word_budget(const SessionDigestInput& input) {
  const bool abc = input.method == "ABC";
  // The budget grows with the written material, v: notes, plus entries for ABC. Below 6 it is 80
  // words and from 6 to 11 it is 150. From 12 on it is 200 only when there is a breakdown to cover
  // or at least two distinct behaviours, else still 150. An ABC session with 8 notes and 5 entries
  // has v = 13, so two behaviour names give 200.
  const std::size_t v = count_of(input.notes) + (abc ? count_of(input.abc_entries) : 0);
  if (v < 6) return 80;
  if (v < 12) return 150;
  const bool breakdown = !abc && count_of(input.activity_breakdown) > 0;
  std::set<std::string_view> names;
  if (abc) {
    if (input.abc_entries) {
      for (const auto& entry : *input.abc_entries) {
        for (const auto& behavior : entry.behaviors) {
          if (!behavior.empty()) names.insert(behavior);
        }
      }
    }
  } else if (input.behavior_rates) {
    for (const auto& rate : *input.behavior_rates) names.insert(rate.name);
  }
  return breakdown || names.size() >= 2 ? 200 : 150;
}

// Figures do not count as material here: a FREQUENCY session full of counts but without notes,
// session notes or ABC entries is sparse. ANECDOTAL is exempt whatever it holds.
bool sparse_data(const SessionDigestInput& input) {
  return input.method != "ANECDOTAL" && count_of(input.abc_entries) == 0 && !present(input.session_notes) &&
         count_of(input.notes) == 0;
}

// One side's tag counts, most frequent first (a stable sort keeps first appearance among equals).
std::string tag_count_line(const std::vector<AbcEntry>& entries, const std::optional<ai_inputs::AbcTag> AbcEntry::*side,
                           std::string_view heading) {
  // A vector rather than a map, so that first appearance is kept for the stable sort. Tags are
  // compared after cleaning, so raw tags that clean to the same text share one count, and a tag
  // repeated within an entry counts each time.
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  for (const auto& entry : entries) {
    const auto& tag_side = entry.*side;
    if (!tag_side || !tag_side->tags) continue;
    for (const auto& tag : *tag_side->tags) {
      std::string key = clean_prompt_text(tag);
      if (key.empty()) continue;
      const auto known = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == key; });
      if (known != counts.end()) {
        ++known->second;
      } else {
        counts.emplace_back(std::move(key), 1);
      }
    }
  }
  if (counts.empty()) return {};
  // Noise 2, Demand 3, Peer 2 in order of appearance becomes "Demand 3, Noise 2, Peer 2".
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string line = fmt::format("    {} tags: ", heading);
  for (std::size_t i = 0; i < counts.size(); ++i) {
    line += fmt::format("{}{} {}", i == 0 ? "" : ", ", counts[i].first, counts[i].second);
  }
  return line + "\n";
}

}  // namespace

std::optional<std::string> check_non_negative(std::string_view name, double value) {
  // The negated comparison is deliberate in effect: NaN compares false and passes, whereas testing
  // value >= 0.0 would turn it into a failure.
  if (!(value < 0.0)) return std::nullopt;
  return fmt::format("{} must be non-negative, got {}", name, format_plain_float(value));
}

std::string abc_entries_block(const std::vector<AbcEntry>& entries, const std::optional<std::vector<AbcEntry>>& counting,
                              const std::optional<std::vector<ai_inputs::ActivitySetEntry>>& activity_set) {
  if (entries.empty()) return {};
  std::string out = fmt::format("  <abc_entries count=\"{}\">\n", entries.size());
  for (const auto& entry : entries) out += "    " + abc_entry_line(entry, activity_set) + "\n";
  // The counting list feeds only the two tag lines; the entry lines and the count attribute come
  // from entries.
  const auto& counted = counting ? *counting : entries;
  out += tag_count_line(counted, &AbcEntry::antecedent, "Antecedent");
  out += tag_count_line(counted, &AbcEntry::consequence, "Consequence");
  out += "  </abc_entries>\n";
  return out;
}

std::expected<std::vector<ChatMessage>, std::string> build_session_digest_prompt(SessionDigestInput input,
                                                                               const DigestPromptSet& prompts) {
  constexpr std::string_view kPrefix = "build_session_digest_prompt: ";
  if (auto fault = check_input(input)) return std::unexpected(std::string(kPrefix) + *fault);

  // A given wall time wins; otherwise the duration is rounded to whole minutes, so 400 s becomes
  // 7.
  const std::uint64_t wall_minutes = input.wall_minutes.value_or(round_to_u64(input.duration / 60.0));
  std::string user = "<session>\n  <context>\n";
  user += fmt::format("    Student: {}\n", student_label(input.student_name, input.student_pronouns));
  user += method_line(input, wall_minutes);
  // The setting is left out when the session notes already open with the same text, which would
  // otherwise appear twice. The comparison uses the raw texts, before escaping.
  if (present(input.context) && !(present(input.session_notes) && input.session_notes->starts_with(*input.context))) {
    user += fmt::format("    Setting: {}\n", escape_xml(*input.context));
  }
  if (present(input.session_notes)) user += fmt::format("    Session notes: {}\n", escape_xml(*input.session_notes));
  user += "  </context>\n";
  user += behaviors_block(input);
  auto block = method_block(input);
  if (!block) return std::unexpected(std::string(kPrefix) + block.error());
  user += *block;
  user += observer_notes_block(input);
  user += activity_breakdown_block(input);
  user += fmt::format("</session>\n\nWord budget: up to {} words.", word_budget(input));
  // Joined directly to the full stop of the budget sentence, so any line break between the two
  // must come from the instruction text itself.
  if (sparse_data(input)) user += prompts.sparse_data_instruction;

  return std::vector<ChatMessage>{{"system", prompts.system}, {"user", std::move(user)}};
}

}  // namespace palisor::prompt_library::portrait_pipeline
