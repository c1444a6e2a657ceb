// Readers of the evidence-analysis and function-inference inputs.
#include "ai_inputs/evidence_inputs.hpp"

#include "ai_inputs/record_reader.hpp"

PALISOR_AI_INPUT_READERS(SessionEvidence)
PALISOR_AI_INPUT_READERS(EvidenceAnalysisInput)
PALISOR_AI_INPUT_READERS(TagCount)
PALISOR_AI_INPUT_READERS(ChainAnalysis)
PALISOR_AI_INPUT_READERS(ConsequenceTag)
PALISOR_AI_INPUT_READERS(TagSet)
