// Readers of the summary prompt input and its header and constraint records.
#include "ai_inputs/summary_input.hpp"

#include "ai_inputs/record_reader.hpp"

PALISOR_AI_INPUT_READERS(PromptConfig)
PALISOR_AI_INPUT_READERS(ValidatedClaim)
PALISOR_AI_INPUT_READERS(ConstraintsInput)
PALISOR_AI_INPUT_READERS(SummaryPromptInput)
