// The prompt requests whose texts come from the summary and digest sets: claim extraction (task
// "claim_extraction"), the summary narrative ("summary_narrative") and the session digest
// ("digest"). Each chooses its set (prompt_set_choice), assembles the system and user messages
// with no lock held and answers them or one failure text; nothing is changed. Any thread.
#pragma once

#include "ai_inputs/claim_extraction_input.hpp"
#include "ai_inputs/session_digest_input.hpp"
#include "ai_inputs/summary_input.hpp"
#include "prompt_library/prompt_sets.hpp"
#include "prompts/pack_store.hpp"
#include "prompts/prompt_reply.hpp"
#include "serving_request/released_pack.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace palisor::prompts {

// The summary slot's set, or the texts of loaded_pack_or_error.
std::expected<std::shared_ptr<const prompt_library::SummaryPromptSet>, std::string> loaded_pack_or_error(
    PackStore& store, const PackRegistry& registry = program_pack_registry());

// System: "extraction.system". User: the narrative instruction for method "ANECDOTAL", else the
// interval one, then for "ABC" the quote rule, then the numbered observation block.
PromptOutcome claim_extraction_prompt_for_request(ai_inputs::ClaimExtractionInput input, PackStore& store,
                                                  ServingRequests& requests, const std::optional<std::string>& id,
                                                  const PackRegistry& registry = program_pack_registry());

// System: "summary.local_role". User: the intro, the unnumbered observation block, the validated
// claims ("{n}. [{type}] {claim}\n" between preamble and close) when constraints are given, the
// sparse-data text when no notes or entries are, the rules footer; reshaped by the summary renderer.
PromptOutcome summary_prompt_for_request(ai_inputs::SummaryPromptInput input, PackStore& store,
                                         ServingRequests& requests, const std::optional<std::string>& id,
                                         const PackRegistry& registry = program_pack_registry());

// The digest builder's answer for the input and the chosen digest set.
PromptOutcome session_digest_prompt_for_request(ai_inputs::SessionDigestInput input, PackStore& store,
                                                ServingRequests& requests, const std::optional<std::string>& id,
                                                const PackRegistry& registry = program_pack_registry());

}  // namespace palisor::prompts
