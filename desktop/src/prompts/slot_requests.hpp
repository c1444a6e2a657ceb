// The prompt requests over the hypothesis and cross-session sets: the FBA hypothesis (task
// "hypothesis") and the cross-session summary (task "cross_session_intervention" for mode
// "intervention" exactly, else "cross_session_summary"). Each chooses its set (prompt_set_choice)
// and hands the input to the prompt library's renderer with no lock held. Any thread.
#pragma once

#include "ai_inputs/cross_session_input.hpp"
#include "ai_inputs/fba_hypothesis_input.hpp"
#include "prompts/pack_store.hpp"
#include "prompts/prompt_reply.hpp"
#include "serving_request/released_pack.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace palisor::prompts {

PromptOutcome fba_hypothesis_prompt_for_request(ai_inputs::FbaHypothesisPromptInput input, PackStore& store,
                                                ServingRequests& requests, const std::optional<std::string>& id,
                                                const PackRegistry& registry = program_pack_registry());

// The serving task of a cross-session summary; the mode is compared byte for byte.
std::string_view cross_session_task(const ai_inputs::CrossSessionSummaryInput& input);

PromptOutcome cross_session_prompt_for_request(ai_inputs::CrossSessionSummaryInput input, PackStore& store,
                                               ServingRequests& requests, const std::optional<std::string>& id,
                                               const PackRegistry& registry = program_pack_registry());

}  // namespace palisor::prompts
