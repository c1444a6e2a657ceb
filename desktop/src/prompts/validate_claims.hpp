// Claim validation: decides for every claim the model extracted whether it is kept (possibly
// reworded or retyped), dropped with a reason, or kept with remarks, by deterministic text rules
// against the observation record sent with the claims. Reads nothing but its input; safe from any
// thread (the patterns are shared read-only).
#pragma once

#include "ai_inputs/validation_inputs.hpp"
#include "prompts/claim_result.hpp"

namespace palisor::prompts {

// The checks of every claim of the input: against the narrative entries they cite when the input
// carries `narrativeEntries` (even an empty list; check_claim_against_entries), otherwise
// against the interval notes, ABC entries, session notes and statistics. Never fails: every
// problem with a claim is a dropped record with its reason.
ClaimValidationResult validate_claim_list(ai_inputs::ValidateClaimsInput input);

}  // namespace palisor::prompts
