/*
 * Turns recorded entries into indented summary blocks and single ABC lines. The duration and
 * latency summaries work in two passes: entries are folded into one Group per behaviour name, then
 * the groups are printed in order. An ABC line is assembled from optional pieces, with
 * abc_side_text called once for the antecedent and once for the consequence. Totals and range ends
 * are truncated to whole seconds, while means and percentages are rounded.
 */
#include "prompt_library/portrait_pipeline/shared_blocks.hpp"

#include "prompt_library/escaping.hpp"
#include "prompt_library/numbers.hpp"
#include "prompt_library/words.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>

namespace palisor::prompt_library::portrait_pipeline {
namespace {

// Ids match exactly. The array size must follow the number of rows: a size too large would leave
// an empty pair at the end, which an empty id would then match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kActivityLabels{{
    {"large-group", "Large group instruction"},
    {"small-group", "Small group work"},
    {"independent", "Independent work"},
    {"free-choice", "Free choice"},
    {"unstructured", "Unstructured time"},
    {"transition", "Transition"},
    {"circle-time", "Circle time"},
    {"centers", "Centers"},
    {"free-play", "Free play"},
    {"meal-snack", "Meal or snack"},
}};

// One behaviour's figures in a summary block; groups keep the order their names first appear in.
struct Group {
  // A view of the entry's own string, so a group must not outlive the entries it was built from.
  std::string_view name;
  std::uint64_t count = 0;
  double total = 0.0;
  // Starting from the two infinities makes the first value added both minimum and maximum without
  // a special case.
  double minimum = std::numeric_limits<double>::infinity();
  double maximum = -std::numeric_limits<double>::infinity();

  void add(double value) {
    ++count;
    total += value;
    minimum = std::min(minimum, value);
    maximum = std::max(maximum, value);
  }
};

// The returned reference holds only until the next new name, since growing the vector may move the
// groups; callers add their value at once. That also means no group stays at count 0, which mean
// relies on when it divides.
Group& group_for(std::vector<Group>& groups, std::string_view name) {
  for (auto& group : groups) {
    if (group.name == name) return group;
  }
  return groups.emplace_back(Group{name});
}

std::string range_part(const Group& group) {
  // A single value has no spread to show. Values 4.9 and 12.2 give ", range 4-12s".
  if (group.count < 2) return {};
  return fmt::format(", range {}-{}s", truncate_to_i64(group.minimum), truncate_to_i64(group.maximum));
}

double mean(const Group& group) { return group.total / static_cast<double>(group.count); }

// The activity label of an ABC entry whose trimmed id is `id` (not empty); nothing for a bare "other".
std::optional<std::string> abc_activity_label(const ai_inputs::AbcEntry& entry, std::string_view id,
                                              const std::optional<std::vector<ai_inputs::ActivitySetEntry>>& set) {
  // Text typed for the entry beats every lookup, even for a known id: "centers" with the text
  // "Water table" shows "Water table".
  const std::string_view typed = entry.activity_text ? trim_white_space(*entry.activity_text) : std::string_view{};
  if (!typed.empty()) return std::string(typed);
  // Tested before the set is searched, so a set entry with the id "other" has no effect.
  if (id == "other") return std::nullopt;
  if (set) {
    // Only the first entry with this id is looked at; without a usable full label the search ends.
    const auto known = std::find_if(set->begin(), set->end(), [&](const auto& e) { return e.id == id; });
    if (known != set->end() && known->full) {
      const std::string_view full = trim_white_space(*known->full);
      if (!full.empty()) return std::string(full);
    }
  }
  if (const auto label = activity_table_label(id)) return std::string(*label);
  // Last resort for an id found nowhere: "quiet-corner" becomes "quiet corner".
  std::string spaced(id);
  std::replace(spaced.begin(), spaced.end(), '-', ' ');
  return spaced;
}

}  // namespace

// The view refers to a string literal, so it stays valid for the whole program.
std::optional<std::string_view> activity_table_label(std::string_view id) {
  for (const auto& [known, label] : kActivityLabels) {
    if (known == id) return label;
  }
  return std::nullopt;
}

std::string duration_summary_block(const std::vector<const ai_inputs::DurationEntry*>& entries, double session_seconds) {
  if (entries.empty()) return {};
  std::vector<Group> groups;
  for (const auto* entry : entries) group_for(groups, entry->behavior_name).add(entry->duration.value_or(0.0));
  std::string out = fmt::format("  <duration_summary session=\"{}s\">\n", truncate_to_i64(session_seconds));
  for (const auto& group : groups) {
    // Leaving the share out for a session length of 0 avoids a division by zero. It is computed
    // from the untruncated total and not capped at 100.
    const std::string percent =
        session_seconds > 0.0 ? fmt::format(" ({}% of session)", round_to_i64(group.total / session_seconds * 100.0))
                              : std::string();
    // Episodes of 10 s and 26 s in a 600 s session give "2 episodes, total 36s (6% of session),
    // mean 18s, range 10-26s".
    out += fmt::format("    {}: {} episode{}, total {}s{}, mean {}s{}\n", escape_xml(group.name), group.count,
                       group.count == 1 ? "" : "s", truncate_to_i64(group.total), percent, round_to_i64(mean(group)),
                       range_part(group));
  }
  out += "  </duration_summary>\n";
  return out;
}

std::string latency_summary_block(const std::vector<ai_inputs::LatencyEntry>& entries) {
  std::vector<Group> groups;
  std::uint64_t no_response = 0;
  for (const auto& entry : entries) {
    // Tested before the latency, so an entry with both counts as no response and stays out of the
    // mean. These are tallied across all behaviours together; an entry with neither is skipped.
    if (entry.no_response) {
      ++no_response;
    } else if (entry.latency) {
      group_for(groups, entry.behavior_name).add(*entry.latency);
    }
  }
  if (groups.empty() && no_response == 0) return {};
  std::string out = "  <latency_summary>\n";
  for (const auto& group : groups) {
    out += fmt::format("    {}: {} opportunit{}, mean latency {}s{}\n", escape_xml(group.name), group.count,
                       group.count == 1 ? "y" : "ies", round_to_i64(mean(group)), range_part(group));
  }
  if (no_response > 0) {
    out += fmt::format("    No response: {} opportunit{} (no latency recorded)\n", no_response,
                       no_response == 1 ? "y" : "ies");
  }
  out += "  </latency_summary>\n";
  return out;
}

std::string abc_entry_line(const ai_inputs::AbcEntry& entry,
                           const std::optional<std::vector<ai_inputs::ActivitySetEntry>>& activity_set) {
  std::string line;
  if (entry.elapsed) {
    const std::uint64_t t = truncate_to_u64(entry.wall_sec.value_or(*entry.elapsed));
    line += fmt::format("[{}:{:02}] ", t / 60, t % 60);
  }
  if (entry.activity) {
    const std::string_view id = trim_white_space(*entry.activity);
    if (!id.empty()) {
      // The label is cleaned only after it is chosen, because it may be typed text or come from
      // the activity set.
      if (const auto label = abc_activity_label(entry, id, activity_set)) line += "[" + clean_prompt_text(*label) + "] ";
    }
  }
  std::vector<std::string> behaviors;
  for (const auto& behavior : entry.behaviors) behaviors.push_back(clean_prompt_text(behavior));
  if (behaviors.size() == 1) {
    line += behaviors.front();
  } else if (behaviors.size() >= 2) {
    // Commas between all but the last, then "and" without a comma before it: three behaviours read
    // "a, b and c".
    for (std::size_t i = 0; i + 1 < behaviors.size(); ++i) line += (i == 0 ? "" : ", ") + behaviors[i];
    line += " and " + behaviors.back();
  }
  if (entry.behavior_description) {
    const std::string_view description = trim_white_space(*entry.behavior_description);
    if (!description.empty()) line += " (" + clean_prompt_text(description) + ")";
  }
  const auto a = abc_side_text("A", entry.antecedent);
  const auto c = abc_side_text("C", entry.consequence);
  // The arrow needs both sides; a single side follows the dash alone, and its letter tells which
  // one it is.
  if (a && c) {
    line += " \u2014 " + *a + " \u2192 " + *c;
  } else if (a || c) {
    line += " \u2014 " + (a ? *a : *c);
  }
  return line;
}

std::optional<std::string> abc_side_text(std::string_view letter, const std::optional<ai_inputs::AbcTag>& side) {
  if (!side) return std::nullopt;
  std::string tags;
  if (side->tags) {
    for (const auto& tag : *side->tags) {
      const std::string cleaned = clean_prompt_text(tag);
      if (cleaned.empty()) continue;
      // Looks at the text gathered so far rather than at a position, since a skipped first tag
      // would otherwise leave a leading comma.
      if (!tags.empty()) tags += ", ";
      tags += cleaned;
    }
  }
  // Uses the cleaner for quoted text because the result is placed between double quotes below.
  const std::string text = side->text ? clean_quoted_text(*side->text) : std::string();
  if (!tags.empty() && !text.empty()) return fmt::format("{}: {} (\"{}\")", letter, tags, text);
  if (!tags.empty()) return fmt::format("{}: {}", letter, tags);
  if (!text.empty()) return fmt::format("{}: (\"{}\")", letter, text);
  return std::nullopt;
}

}  // namespace palisor::prompt_library::portrait_pipeline
