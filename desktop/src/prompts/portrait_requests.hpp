// The two later passes of the student portrait: the findings extraction of one session (the
// prompt library's builder after the lease check) and the synthesis over every session's
// findings, assembled here from built-in texts. Neither reads a prompt pack; a pack released to
// the lease is let go unused. Any thread; reads the leases, changes nothing.
#pragma once

#include "ai_inputs/portrait_inputs.hpp"
#include "prompts/prompt_reply.hpp"
#include "serving_request/released_pack.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::prompts {

// "abc_extraction" for a session method of exactly "ABC", else "rate_extraction".
std::string_view extraction_task(const ai_inputs::ExtractionInput& input);

PromptOutcome extraction_prompt_for_request(ai_inputs::ExtractionInput input, ServingRequests& requests,
                                            const std::optional<std::string>& id,
                                            const PackRegistry& registry = program_pack_registry());

PromptOutcome synthesis_prompt_for_request(const ai_inputs::SynthesisInput& input, ServingRequests& requests,
                                           const std::optional<std::string>& id,
                                           const PackRegistry& registry = program_pack_registry());

// The system and user messages of the synthesis; cannot fail.
PromptMessages build_synthesis_messages(const ai_inputs::SynthesisInput& input);

// " on {date}", " between {first} and {last}" (one year written once when both share it), or ""
// when there are no findings or the earliest or latest date does not read as a date.
std::string synthesis_date_range(const std::vector<ai_inputs::ExtractedFinding>& findings);

// The finding text without its function-hypotheses section: from a "FUNCTION_HYPOTHESES:" header
// line up to (not including) the next line labelled in capitals, such as "SETTING:".
std::string drop_hypothesis_section(std::string_view text);

}  // namespace palisor::prompts
