// The summary prompt: rewrites the observation block inside the working text the summary command
// composed (pack texts, the unnumbered block, the validated claims) into the sections the model
// reads, adds the built-in reading notes, turns the block's character references back into
// characters and checks that no interval label survived. Answers the whole prompt or one failure
// text. Pure, safe from any thread.
#pragma once

#include "ai_inputs/summary_input.hpp"

#include <expected>
#include <string>

namespace palisor::prompt_library::summary {

std::expected<std::string, std::string> render_summary_prompt(std::string working_text,
                                                              const ai_inputs::SummaryPromptInput& input);

}  // namespace palisor::prompt_library::summary
