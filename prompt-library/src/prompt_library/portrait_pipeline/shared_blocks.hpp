// Blocks of recorded data that several prompts share: the duration and latency summaries and the
// one-line rendering of an ABC entry. Every block line ends with a line feed and is indented to
// nest inside the caller's session block; recorded text is escaped. Pure functions, any thread.
#pragma once

#include "ai_inputs/entry_records.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::prompt_library::portrait_pipeline {

// The built-in label of an activity id ("small-group" gives "Small group work"), or nothing.
std::optional<std::string_view> activity_table_label(std::string_view id);

// "  <duration_summary session=\"{s}s\">" with one line per behaviour (first-appearance order):
// episodes, total, share of the session, mean and range; "" for no entries. An entry without a
// duration counts as an episode of 0 s.
std::string duration_summary_block(const std::vector<const ai_inputs::DurationEntry*>& entries, double session_seconds);

// "  <latency_summary>" with one line per behaviour of the entries with a latency, and a line for
// the opportunities without a response; "" when there is neither.
std::string latency_summary_block(const std::vector<ai_inputs::LatencyEntry>& entries);

// One ABC entry on one line, without a line feed: "[m:ss] [activity] behaviours (description)
// — A: … → C: …", each part left out when it has nothing to show.
std::string abc_entry_line(const ai_inputs::AbcEntry& entry,
                           const std::optional<std::vector<ai_inputs::ActivitySetEntry>>& activity_set);

// "{letter}: {tags} (\"{text}\")", "{letter}: {tags}" or "{letter}: (\"{text}\")"; nothing when the
// side is absent or has neither a tag nor text left after cleaning.
std::optional<std::string> abc_side_text(std::string_view letter, const std::optional<ai_inputs::AbcTag>& side);

}  // namespace palisor::prompt_library::portrait_pipeline
