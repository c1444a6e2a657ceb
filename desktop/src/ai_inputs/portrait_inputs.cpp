// Readers of the portrait extraction and synthesis inputs.
#include "ai_inputs/portrait_inputs.hpp"

#include "ai_inputs/record_reader.hpp"

PALISOR_AI_INPUT_READERS(PortraitSession)
PALISOR_AI_INPUT_READERS(ExtractionInput)
PALISOR_AI_INPUT_READERS(ExtractedFinding)
PALISOR_AI_INPUT_READERS(SynthesisInput)
