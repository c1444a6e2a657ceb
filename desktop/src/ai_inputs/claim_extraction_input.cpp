// Reader of the claim-extraction prompt input.
#include "ai_inputs/claim_extraction_input.hpp"

#include "ai_inputs/record_reader.hpp"

PALISOR_AI_INPUT_READERS(ClaimExtractionInput)
