/*
 * Turns the log entries into labelled spans, keeping log order and dropping entries that lack an
 * elapsed end. The activity set is optional and serves only to find a label.
 */
#include "prompt_library/activity_segments.hpp"

#include "prompt_library/numbers.hpp"
#include "prompt_library/words.hpp"

namespace palisor::prompt_library {
namespace {

bool filled(const std::optional<std::string>& text) { return text && !text->empty(); }

std::string segment_label(const ai_inputs::ActivityLogEntry& entry,
                          const std::optional<std::vector<ai_inputs::ActivitySetEntry>>& set) {
  const std::string_view typed = entry.text ? trim_white_space(*entry.text) : std::string_view{};
  // For "other" the typed text wins even when the set has an entry with that id.
  if (entry.activity == "other" && !typed.empty()) return std::string(typed);
  if (set) {
    for (const auto& known : *set) {
      if (known.id != entry.activity) continue;
      if (filled(known.full)) return *known.full;
      if (filled(known.label)) return *known.label;
      // The first entry with the id settles the label: if it has no texts, the id is used, and
      // typed text is not consulted.
      return entry.activity;
    }
  }
  if (!typed.empty()) return std::string(typed);
  if (!entry.activity.empty()) return entry.activity;
  return "activity";
}

}  // namespace

std::vector<ActivitySegment> activity_segments(const std::optional<std::vector<ai_inputs::ActivityLogEntry>>& log,
                                               const std::optional<std::vector<ai_inputs::ActivitySetEntry>>& set) {
  std::vector<ActivitySegment> segments;
  if (!log) return segments;
  for (const auto& entry : *log) {
    if (!entry.start_elapsed || !entry.end_elapsed) continue;
    // Each wall-clock end falls back on its own, so a segment can mix a wall-clock start with an
    // elapsed end.
    segments.push_back({segment_label(entry, set), truncate_to_i64(*entry.start_elapsed),
                        truncate_to_i64(*entry.end_elapsed),
                        truncate_to_i64(entry.start_wall_sec.value_or(*entry.start_elapsed)),
                        truncate_to_i64(entry.end_wall_sec.value_or(*entry.end_elapsed))});
  }
  // Counted after the skipping above, so two log entries of which one lacks an end give no
  // segments.
  if (segments.size() < 2) segments.clear();
  return segments;
}

}  // namespace palisor::prompt_library
