// The session digest prompt, step 1 of the student portrait: one observation session rendered as
// a tagged block with a word budget, under the pack's digest instructions. Checks the input first
// and answers both messages or one failure text, never part of a prompt. Pure, any thread.
#pragma once

#include "ai_inputs/session_digest_input.hpp"
#include "prompt_library/chat_message.hpp"
#include "prompt_library/prompt_sets.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::prompt_library::portrait_pipeline {

// The system message (digest.system) and the user message (the session block, the word budget and,
// for a session without qualitative data, digest.sparse_data_instruction); or
// "build_session_digest_prompt: {detail}" for the first check that fails.
std::expected<std::vector<ChatMessage>, std::string> build_session_digest_prompt(ai_inputs::SessionDigestInput input,
                                                                               const DigestPromptSet& prompts);

// "{name} must be non-negative, got {value}" when the value is below 0; NaN and -0 pass.
std::optional<std::string> check_non_negative(std::string_view name, double value);

// The ABC entries block: one line per entry and the antecedent and consequence tags counted over
// `counting` when given, else over `entries`, most frequent first; "" when `entries` is empty.
std::string abc_entries_block(const std::vector<ai_inputs::AbcEntry>& entries,
                              const std::optional<std::vector<ai_inputs::AbcEntry>>& counting,
                              const std::optional<std::vector<ai_inputs::ActivitySetEntry>>& activity_set);

}  // namespace palisor::prompt_library::portrait_pipeline
