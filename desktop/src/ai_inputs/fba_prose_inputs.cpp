// Readers of the FBA section and descriptive prompt inputs and their digests.
#include "ai_inputs/fba_prose_inputs.hpp"

#include "ai_inputs/record_reader.hpp"

PALISOR_AI_INPUT_READERS(Slot)
PALISOR_AI_INPUT_READERS(Slots)
PALISOR_AI_INPUT_READERS(Convergence)
PALISOR_AI_INPUT_READERS(SessionNoteGroup)
PALISOR_AI_INPUT_READERS(IllustrativeEvent)
PALISOR_AI_INPUT_READERS(QualitativeContext)
PALISOR_AI_INPUT_READERS(SectionDigest)
PALISOR_AI_INPUT_READERS(DescriptiveDigest)
PALISOR_AI_INPUT_READERS(FbaSectionPromptInput)
PALISOR_AI_INPUT_READERS(FbaDescriptivePromptInput)
