// Readers of the observation entry records.
#include "ai_inputs/entry_records.hpp"

#include "ai_inputs/record_reader.hpp"

// Holds one reader line for each record that entry_records.hpp lists with
// PALISOR_DECLARE_AI_INPUT, in the same order, so a new record needs a line in both.
PALISOR_AI_INPUT_READERS(ActivitySetEntry)
PALISOR_AI_INPUT_READERS(ActivityLogEntry)
PALISOR_AI_INPUT_READERS(LatencyEntry)
PALISOR_AI_INPUT_READERS(DurationEntry)
PALISOR_AI_INPUT_READERS(NarrativeEntry)
PALISOR_AI_INPUT_READERS(AbcTag)
PALISOR_AI_INPUT_READERS(AbcEntry)
PALISOR_AI_INPUT_READERS(LogEntry)
PALISOR_AI_INPUT_READERS(SummaryBehaviorStat)
PALISOR_AI_INPUT_READERS(BehaviorDefinition)
