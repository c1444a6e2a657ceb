// Reader of the FBA hypothesis prompt input.
#include "ai_inputs/fba_hypothesis_input.hpp"

#include "ai_inputs/record_reader.hpp"

PALISOR_AI_INPUT_READERS(FbaHypothesisPromptInput)
