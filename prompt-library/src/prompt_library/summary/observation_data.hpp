// The observation data block: one session as a tagged plain-text block from "<observation>" to
// "</observation>" (context, behaviours with their figures, ABC, narrative, duration and latency
// data, session notes and the observer's log), with the small renderers other prompts reuse.
// The claim-extraction prompt takes the block numbered, the summary prompt unnumbered and reshapes
// it. User text that goes into a one-line slot has its line breaks turned into spaces, so every
// entry stays on its own line. Pure functions, safe from any thread; nothing here fails.
#pragma once

#include "ai_inputs/claim_extraction_input.hpp"
#include "ai_inputs/entry_records.hpp"
#include "ai_inputs/summary_input.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::prompt_library::summary {

// A read-only view of one session; the referenced input must outlive it.
struct ObservationView {
  const ai_inputs::PromptConfig& config;
  std::span<const ai_inputs::LogEntry> log_entries;
  std::span<const ai_inputs::AbcEntry> abc_entries;
  std::span<const ai_inputs::NarrativeEntry> narrative_entries;
  std::string_view session_notes;
  std::span<const ai_inputs::DurationEntry> duration_entries;
  std::span<const ai_inputs::LatencyEntry> latency_entries;
  const std::optional<std::vector<ai_inputs::SummaryBehaviorStat>>& stats;
  const std::optional<std::vector<ai_inputs::SummaryBehaviorStat>>& peer_stats;
  const std::optional<std::vector<ai_inputs::ActivitySetEntry>>& activity_set;
  double session_seconds = 0.0;  // the session length; 0 when not given
  bool numbered = false;         // claim extraction numbers the entries, the summary does not
};

// The views the claim-extraction command (numbered) and the summary command (not numbered) use.
ObservationView claim_extraction_view(const ai_inputs::ClaimExtractionInput& input);
ObservationView summary_view(const ai_inputs::SummaryPromptInput& input);

// The whole block, ending with a line break.
std::string render_observation_data(const ObservationView& view);

// "{m}:{ss} — {text}" when the entry has an elapsed time (its wall-clock seconds when given,
// minutes not wrapped into hours), else the text; then " [{tags}]". Escaped, on one line.
std::string narrative_entry_line(const ai_inputs::NarrativeEntry& entry);

// "45s" below a minute, else "90s (1 min 30 s)".
std::string format_seconds_phrase(std::int64_t seconds);
// "2 min" or "1 min 30 s".
std::string format_minutes_seconds(std::uint64_t seconds);

// One duration episode placed on the session's time line.
struct EpisodeRow {
  std::int64_t start = 0;  // elapsed start
  std::int64_t stamp = 0;  // wall-clock start when recorded, else the elapsed start
  std::string text;        // "{behaviour} episode, {seconds phrase}", not escaped
  bool operator==(const EpisodeRow&) const = default;
};

// The entry's row; nothing when it has no duration.
std::optional<EpisodeRow> duration_episode_row(const ai_inputs::DurationEntry& entry);

}  // namespace palisor::prompt_library::summary
