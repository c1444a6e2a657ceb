// Readers of the session digest input and its note, rate and activity records.
#include "ai_inputs/session_digest_input.hpp"

#include "ai_inputs/record_reader.hpp"

PALISOR_AI_INPUT_READERS(ObserverNote)
PALISOR_AI_INPUT_READERS(BehaviorRate)
PALISOR_AI_INPUT_READERS(ActivityBehaviorRate)
PALISOR_AI_INPUT_READERS(ActivityBreakdown)
PALISOR_AI_INPUT_READERS(SessionDigestInput)
