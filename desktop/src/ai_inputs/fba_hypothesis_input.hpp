// The input of the FBA hypothesis prompt command: the student and target behaviour, the
// hypothesised function and the evidence of the single, competing or context-split form.
// Most fields have defaults. Plain values; read by read_input.
#pragma once

#include "ai_inputs/fba_evidence.hpp"
#include "ai_inputs/read_input.hpp"
#include "ai_inputs/record_fields.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace palisor::ai_inputs {

// Parallel lists (one entry per rival, or per statement) are read as they come; the prompt
// builder checks the lengths the chosen form uses.
struct FbaHypothesisPromptInput {
  std::string first_name;
  std::optional<std::string> student_pronouns;
  std::string behavior;
  std::optional<std::string> definition;
  std::vector<SessionDefinition> definition_history;
  // Carried as a number of its own, not derived from event_rows; the 0 is what a record built in
  // code holds until it is set.
  std::int64_t event_count = 0;
  std::int64_t session_count = 0;
  std::vector<std::string> settings;
  std::string primary_func;
  std::optional<std::string> condition_clause;
  // Kept as text, not an enum, so the type holds any word; choosing the form is left to the code
  // that uses the record.
  std::optional<std::string> mode;  // "single" (also when none), "competing", "context_split"
  std::vector<HypothesisStatement> statements;
  std::vector<std::string> rival_labels;
  std::optional<std::string> top_antecedent_prose;
  std::optional<std::string> top_consequence;
  std::vector<HypothesisEventRow> event_rows;
  // Independent of event_rows.size(): five rows with a total of 12 is a value this record can
  // hold.
  std::int64_t event_total = 0;
  std::optional<HypothesisMixedAlternative> mixed_alternative;
  // The inner optional keeps the positions aligned: for three rivals where only the second has no
  // consequence, the list is text, none, text, and index 2 still means the third rival.
  std::vector<std::optional<std::string>> rival_consequences;
  // std::vector<bool> packs its elements, so indexing a mutable list gives a proxy object and not
  // a bool&; take elements by value.
  std::vector<bool> rival_ties;
  std::vector<std::optional<std::string>> statement_consequences;
  bool sensory_lane = false;
  std::optional<std::string> consistency;
  std::optional<std::string> hypothesis_tail;
  std::vector<std::optional<std::string>> rival_payoffs;
  std::vector<std::optional<std::string>> statement_tails;
  std::vector<std::optional<std::string>> statement_consistencies;
  std::vector<std::optional<std::string>> statement_antecedent_proses;
  // The outer index is the statement and the inner list holds its rows, so a statement without
  // rows needs an empty inner list to keep later ones in place.
  std::vector<std::vector<HypothesisEventRow>> statement_event_rows;
  std::vector<std::int64_t> statement_event_totals;
  std::vector<std::optional<HypothesisMixedAlternative>> statement_mixed_alternatives;
  bool operator==(const FbaHypothesisPromptInput&) const = default;
};

// Ties each message key to its member. A member added to the struct but not here stays out of
// described_keys, which walks this table alone.
template <> struct RecordFields<FbaHypothesisPromptInput> {
  using R = FbaHypothesisPromptInput;
  static constexpr std::string_view name = "FbaHypothesisPromptInput";
  // The entry kind cannot be told from the member type: definition is the one field listed with
  // optional, while the other std::optional members are listed with defaulted. Six keys are
  // required: firstName, behavior, eventCount, sessionCount, settings and primaryFunc.
  static constexpr auto fields = std::tuple{
      required("firstName", &R::first_name),
      defaulted("studentPronouns", &R::student_pronouns),
      required("behavior", &R::behavior),
      optional("definition", &R::definition),
      defaulted("definitionHistory", &R::definition_history),
      required("eventCount", &R::event_count),
      required("sessionCount", &R::session_count),
      required("settings", &R::settings),
      required("primaryFunc", &R::primary_func),
      defaulted("conditionClause", &R::condition_clause),
      defaulted("mode", &R::mode),
      defaulted("statements", &R::statements),
      defaulted("rivalLabels", &R::rival_labels),
      defaulted("topAntecedentProse", &R::top_antecedent_prose),
      defaulted("topConsequence", &R::top_consequence),
      defaulted("eventRows", &R::event_rows),
      defaulted("eventTotal", &R::event_total),
      defaulted("mixedAlternative", &R::mixed_alternative),
      defaulted("rivalConsequences", &R::rival_consequences),
      defaulted("rivalTies", &R::rival_ties),
      defaulted("statementConsequences", &R::statement_consequences),
      defaulted("sensoryLane", &R::sensory_lane),
      defaulted("consistency", &R::consistency),
      defaulted("hypothesisTail", &R::hypothesis_tail),
      defaulted("rivalPayoffs", &R::rival_payoffs),
      defaulted("statementTails", &R::statement_tails),
      defaulted("statementConsistencies", &R::statement_consistencies),
      defaulted("statementAntecedentProses", &R::statement_antecedent_proses),
      defaulted("statementEventRows", &R::statement_event_rows),
      defaulted("statementEventTotals", &R::statement_event_totals),
      defaulted("statementMixedAlternatives", &R::statement_mixed_alternatives)};
};

}  // namespace palisor::ai_inputs

// Stands after the RecordFields specialisation, since C++ wants a specialisation declared before
// any use that would instantiate it.
PALISOR_DECLARE_AI_INPUT(FbaHypothesisPromptInput)
