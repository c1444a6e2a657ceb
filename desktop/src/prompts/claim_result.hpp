// The outcome of checking a list of claims: kept claims, dropped claims with their reasons, the
// rewrites of wording and the remarks attached to kept claims; and its JSON form. Plain values.
#pragma once

#include "ai_inputs/validation_inputs.hpp"
#include "core/json.hpp"
#include "prompts/pattern.hpp"
#include "prompts/rewrites.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::prompts {

struct DroppedClaim {
  std::string claim;  // the claim's texts when it was dropped
  std::string source;
  std::string type;
  std::string reason;
  bool operator==(const DroppedClaim&) const = default;
};

struct Annotation {
  std::string claim;       // the claim's wording when the remark was made
  std::string claim_type;  // its type at that moment
  std::string annotation;  // the remark
  bool operator==(const Annotation&) const = default;
};

// Each claim ends in exactly one of validated and dropped; every list follows the claims' order.
struct ClaimValidationResult {
  std::vector<ai_inputs::Claim> validated;
  std::vector<DroppedClaim> dropped;
  std::vector<Rewrite> rewritten;
  std::vector<Annotation> annotated;
};

// Appends a dropped record with copies of the claim's texts and the reason.
void push_dropped_claim(std::vector<DroppedClaim>& dropped, const ai_inputs::Claim& claim, std::string reason);

// The result as one object: "validated", "dropped", "rewritten", "annotated", in this order.
OrderedJson claim_validation_json(const ClaimValidationResult& result);

// The check of one claim: nothing when it is kept, else the reason it is dropped.
using Verdict = std::expected<void, std::string>;

// The drop reason of a claim whose own text a pattern could not finish matching.
std::string unchecked_reason(const PatternFailure& failure);

// The reason of the certainty-wording rewrite on both claim paths.
inline constexpr std::string_view hedging_reason =
    "Diagnostic/certainty language replaced with appropriate clinical hedging";

// Gives the claim the new wording a rewrite produced, if any, and records the change with
// `reason`; a rewrite that could not finish becomes the claim's drop reason.
Verdict apply_rewrite(ai_inputs::Claim& claim, Checked<std::optional<std::string>> wording, std::string_view reason,
                      std::vector<Rewrite>& rewritten);

}  // namespace palisor::prompts
