// Readers of the cross-session summary input and its phase, trend and chain records.
#include "ai_inputs/cross_session_input.hpp"

#include "ai_inputs/record_reader.hpp"

PALISOR_AI_INPUT_READERS(CrossSessionBehaviorStat)
PALISOR_AI_INPUT_READERS(TrendStat)
PALISOR_AI_INPUT_READERS(PhaseStatInput)
PALISOR_AI_INPUT_READERS(PndInput)
PALISOR_AI_INPUT_READERS(LevelChangeInput)
PALISOR_AI_INPUT_READERS(AbcChainInput)
PALISOR_AI_INPUT_READERS(SessionDigestEntry)
PALISOR_AI_INPUT_READERS(CrossSessionSummaryInput)
