// The FBA hypothesis prompt in its single, competing and context-split modes: a data section in
// three marked parts (framing, pattern, function) followed by the pack's writing instructions with
// the student's name, the behaviour phrase and the counts filled in. Checks the input first and
// answers both messages or one failure text. Pure function, any thread.
#pragma once

#include "ai_inputs/fba_hypothesis_input.hpp"
#include "prompt_library/chat_message.hpp"
#include "prompt_library/fba/fba_blocks.hpp"
#include "prompt_library/prompt_sets.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace palisor::prompt_library::fba {

// The system message (hypothesis.system) and the user message; or the first failed check's text.
std::expected<std::vector<ChatMessage>, std::string> render_fba_hypothesis_prompt(
    ai_inputs::FbaHypothesisPromptInput input, const HypothesisPromptSet& prompts);

// "Also repeated: {proses joined by "; "} ([each ]recorded once|{count} times)".
std::string render_mixed_alternative(const ai_inputs::HypothesisMixedAlternative& alternative);

// The "Recorded events (...)" heading and one line per row; nothing when there are no rows and
// the total is 0 or less.
void render_event_rows(LineList& lines, const std::vector<ai_inputs::HypothesisEventRow>& rows, std::int64_t total);

}  // namespace palisor::prompt_library::fba
