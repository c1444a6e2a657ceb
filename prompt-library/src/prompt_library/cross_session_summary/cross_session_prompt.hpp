// The cross-session summary prompt: the phases, trends, phase comparisons, ABC chains and session
// digests of many sessions of one student as a tagged "<cross_session>" block, framed by the pack's
// texts for the intervention mode or one of the descriptive flavours ("abc", "interval", "mixed").
// Pure function, any thread.
#pragma once

#include "ai_inputs/cross_session_input.hpp"
#include "prompt_library/chat_message.hpp"
#include "prompt_library/prompt_sets.hpp"

#include <expected>
#include <string>
#include <vector>

namespace palisor::prompt_library::cross_session_summary {

// The system message (the mode's role text) and the user message; or the error of the first ABC
// chain value that cannot be rendered, the only failure.
std::expected<std::vector<ChatMessage>, std::string> render_cross_session_summary_prompt(
    ai_inputs::CrossSessionSummaryInput input, const CrossSessionPromptSet& prompts);

}  // namespace palisor::prompt_library::cross_session_summary
