// Dropped records and the compact result object of validate_claims.
#include "prompts/claim_result.hpp"

namespace palisor::prompts {

// Copies the texts, so a later change to the claim does not reach the record.
void push_dropped_claim(std::vector<DroppedClaim>& dropped, const ai_inputs::Claim& claim, std::string reason) {
  dropped.push_back(DroppedClaim{claim.claim, claim.source, claim.type, std::move(reason)});
}

// The order of the statements is the order of the members in the output, since OrderedJson keeps
// insertion order. Lists without entries are still written as empty arrays, so "validated",
// "dropped" and "annotated" are present even for an empty result.
OrderedJson claim_validation_json(const ClaimValidationResult& result) {
  OrderedJson out = OrderedJson::object();
  OrderedJson validated = OrderedJson::array();
  for (const auto& claim : result.validated) validated.push_back(ai_inputs::claim_json(claim));
  out["validated"] = std::move(validated);
  OrderedJson dropped = OrderedJson::array();
  for (const auto& claim : result.dropped) {
    OrderedJson entry = OrderedJson::object();
    entry["claim"] = claim.claim;
    entry["source"] = claim.source;
    entry["type"] = claim.type;
    entry["reason"] = claim.reason;
    dropped.push_back(std::move(entry));
  }
  out["dropped"] = std::move(dropped);
  write_rewrites(out, result.rewritten);
  OrderedJson annotated = OrderedJson::array();
  for (const auto& note : result.annotated) {
    OrderedJson entry = OrderedJson::object();
    entry["claim"] = note.claim;
    entry["claimType"] = note.claim_type;
    entry["annotation"] = note.annotation;
    annotated.push_back(std::move(entry));
  }
  out["annotated"] = std::move(annotated);
  return out;
}

std::string unchecked_reason(const PatternFailure& failure) {
  return "Claim could not be checked against the record (" + failure.text + ")";
}

// Has three outcomes: a failed pattern returns the drop reason and changes nothing, an empty
// optional succeeds and changes nothing, and a new wording is recorded and then put in place.
Verdict apply_rewrite(ai_inputs::Claim& claim, Checked<std::optional<std::string>> wording, std::string_view reason,
                      std::vector<Rewrite>& rewritten) {
  if (!wording) return std::unexpected(unchecked_reason(wording.error()));
  if (*wording) {
    // The record must be made before the move below: it needs the old wording from the claim and
    // its own copy of the new one.
    rewritten.push_back(Rewrite{claim.claim, **wording, std::string(reason)});
    claim.claim = std::move(**wording);
  }
  return {};
}

}  // namespace palisor::prompts
