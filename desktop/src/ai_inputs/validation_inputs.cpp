// Readers of the claim and prose validation inputs, and the compact claim writer.
#include "ai_inputs/validation_inputs.hpp"

#include "ai_inputs/record_reader.hpp"

namespace palisor::ai_inputs {

OrderedJson claim_json(const Claim& claim) {
  // Members are kept in the order they are inserted, so the sequence of assignments below fixes
  // the order of the written text.
  OrderedJson out = OrderedJson::object();
  out["claim"] = claim.claim;
  out["source"] = claim.source;
  out["type"] = claim.type;
  // An engaged but empty list is written as [], distinct from null. Both arms are wrapped because
  // the conditional needs one common type.
  out["noteIndices"] = claim.note_indices ? OrderedJson(*claim.note_indices) : OrderedJson(nullptr);
  if (claim.quote) out["quote"] = *claim.quote;
  return out;
}

std::string write_claim(const Claim& claim) { return write_json(claim_json(claim)); }

}  // namespace palisor::ai_inputs

PALISOR_AI_INPUT_READERS(Claim)
PALISOR_AI_INPUT_READERS(AbcEntryForValidation)
PALISOR_AI_INPUT_READERS(LogEntryForValidation)
PALISOR_AI_INPUT_READERS(NarrativeEntryForValidation)
PALISOR_AI_INPUT_READERS(NarrativeStatsForValidation)
PALISOR_AI_INPUT_READERS(ValidateClaimsInput)
PALISOR_AI_INPUT_READERS(ValidateProseInput)
