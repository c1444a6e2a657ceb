// The labelled spans of a session's activity log, in whole seconds after the session start, as
// the prompts list them and the checks of model output read them. Pure function, any thread.
#pragma once

#include "ai_inputs/entry_records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace palisor::prompt_library {

struct ActivitySegment {
  std::string label;
  std::int64_t start_elapsed = 0;
  std::int64_t end_elapsed = 0;
  std::int64_t start_wall_sec = 0;  // the entry's wall-clock start, else its elapsed start
  std::int64_t end_wall_sec = 0;
  bool operator==(const ActivitySegment&) const = default;
};

// One segment per log entry that has both elapsed ends, labelled from the entry's typed text (for
// "other"), the activity set's full or short label, the typed text, the id, or "activity".
// Fewer than two segments give none: a session of one activity has no segments.
std::vector<ActivitySegment> activity_segments(const std::optional<std::vector<ai_inputs::ActivityLogEntry>>& log,
                                               const std::optional<std::vector<ai_inputs::ActivitySetEntry>>& set);

}  // namespace palisor::prompt_library
