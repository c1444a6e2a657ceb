// Evidence records of the functional behaviour assessment inputs: a session's entry in a
// definition history, and the statement, event row and mixed alternative of the hypothesis
// input. Plain values; read by read_input.
#pragma once

#include "ai_inputs/read_input.hpp"
#include "ai_inputs/record_fields.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace palisor::ai_inputs {

// The behaviour definition in force at one session.
struct SessionDefinition {
  std::optional<std::string> session_id;
  std::optional<std::string> date;
  std::optional<std::string> session_ref;  // the session's label, taken before date
  std::optional<std::string> definition;
  bool operator==(const SessionDefinition&) const = default;
};

// One context-split statement's anchor.
struct HypothesisStatement {
  std::string anchor;
  bool operator==(const HypothesisStatement&) const = default;
};

// One recorded ABC event; an empty text means the item was not recorded.
struct HypothesisEventRow {
  std::string before;
  std::string behavior;
  std::string after;
  bool operator==(const HypothesisEventRow&) const = default;
};

// Further items that recur as often as each other, each recorded `count` times.
struct HypothesisMixedAlternative {
  std::vector<std::string> proses;
  std::int64_t count = 0;
  bool operator==(const HypothesisMixedAlternative&) const = default;
};

template <> struct RecordFields<SessionDefinition> {
  using R = SessionDefinition;
  static constexpr std::string_view name = "SessionDefinition";
  static constexpr auto fields = std::tuple{
      optional("sessionId", &R::session_id), optional("date", &R::date), optional("sessionRef", &R::session_ref),
      optional("definition", &R::definition)};
};

template <> struct RecordFields<HypothesisStatement> {
  using R = HypothesisStatement;
  static constexpr std::string_view name = "HypothesisStatement";
  static constexpr auto fields = std::tuple{required("anchor", &R::anchor)};
};

template <> struct RecordFields<HypothesisEventRow> {
  using R = HypothesisEventRow;
  static constexpr std::string_view name = "HypothesisEventRow";
  static constexpr auto fields = std::tuple{
      defaulted("before", &R::before), defaulted("behavior", &R::behavior), defaulted("after", &R::after)};
};

template <> struct RecordFields<HypothesisMixedAlternative> {
  using R = HypothesisMixedAlternative;
  static constexpr std::string_view name = "HypothesisMixedAlternative";
  static constexpr auto fields = std::tuple{required("proses", &R::proses), required("count", &R::count)};
};

}  // namespace palisor::ai_inputs

PALISOR_DECLARE_AI_INPUT(SessionDefinition)
PALISOR_DECLARE_AI_INPUT(HypothesisStatement)
PALISOR_DECLARE_AI_INPUT(HypothesisEventRow)
PALISOR_DECLARE_AI_INPUT(HypothesisMixedAlternative)
