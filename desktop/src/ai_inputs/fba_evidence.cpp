// Readers of the FBA evidence records.
#include "ai_inputs/fba_evidence.hpp"

#include "ai_inputs/record_reader.hpp"

PALISOR_AI_INPUT_READERS(SessionDefinition)
PALISOR_AI_INPUT_READERS(HypothesisStatement)
PALISOR_AI_INPUT_READERS(HypothesisEventRow)
PALISOR_AI_INPUT_READERS(HypothesisMixedAlternative)
