// The findings extraction prompt, step 2 of the student portrait: one session's raw record as a
// tagged session block under a built-in instruction text chosen by the observation method. Every
// text is built in; no pack is read. Answers both messages or one failure text. Pure, any thread.
#pragma once

#include "ai_inputs/portrait_inputs.hpp"
#include "prompt_library/chat_message.hpp"
#include "core/json.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::prompt_library::portrait_pipeline {

extern const std::string_view SYSTEMATIC_EXTRACTION_SYSTEM;
extern const std::string_view ABC_EXTRACTION_SYSTEM;
// Appended to the system text here and by the synthesis step; begins with two line feeds.
extern const std::string_view CRITICAL_RULES_SUFFIX;

// The system message and the user message; or
// "build_extraction_prompt: activityBreakdown.behaviorRate must carry pct or total+rate".
std::expected<std::vector<ChatMessage>, std::string> build_extraction_prompt(ai_inputs::ExtractionInput input);

// The events of `subject` for behaviour `index` with 0 <= elapsed < window.
std::uint64_t count_frequency_events(std::span<const Json> events, std::string_view subject, std::uint64_t index,
                                     double window);

struct IntervalScores {
  std::uint64_t occurred = 0;
  std::uint64_t scored = 0;
  std::uint64_t percent = 0;  // rounded half away from zero; 0 when nothing was scored
  bool operator==(const IntervalScores&) const = default;
};

// Scores of behaviour `index` over the rows: true occurred, false or any other value scored,
// null or missing not scored.
IntervalScores interval_scores(std::span<const Json* const> rows, std::uint64_t index);

}  // namespace palisor::prompt_library::portrait_pipeline
