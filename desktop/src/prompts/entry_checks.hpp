// The checks of claims about a session recorded as narrative entries: each claim against the
// entries it cites (citation, supporting quote, entry order and timestamps, clock references,
// numbers, interpretive wording). Pure functions, safe from any thread.
#pragma once

#include "ai_inputs/validation_inputs.hpp"
#include "prompts/claim_result.hpp"
#include "prompts/pattern.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace palisor::prompts {

// Every claim of the input checked against its cited narrative entries; never fails.
ClaimValidationResult check_claim_against_entries(ai_inputs::ValidateClaimsInput input);

// The text with each clock-proximity phrase ("shortly after", "two minutes later", …) replaced by
// "later in the session", when every such phrase is followed by ",", ".", ":", ";" or the end of
// the text; else (or with no such phrase) nothing.
Checked<std::optional<std::string>> rewrite_clock_proximity(std::string_view text);

}  // namespace palisor::prompts
