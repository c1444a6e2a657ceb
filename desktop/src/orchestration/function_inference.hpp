// Behaviour-function inference without the language model: the likely function of a behaviour
// ("escape", "attention", "tangible", "automatic" or "undetermined") with a confidence word, from
// the consequence counts sorted by the tag set's categories, else from keyword rules on the top
// antecedent and the top consequence. A pure computation; safe from any thread.
#pragma once

#include "ai_inputs/evidence_inputs.hpp"
#include "core/json.hpp"

#include <optional>
#include <string_view>

namespace palisor::orchestration {

struct FunctionInference {
  std::string_view primary;     // a function name or "undetermined"
  std::string_view confidence;  // "strong", "moderate" or "insufficient"
  bool operator==(const FunctionInference&) const = default;
};

FunctionInference infer_function(const ai_inputs::ChainAnalysis& chain, const std::optional<ai_inputs::TagSet>& tag_set);

// {"primary", "confidence"} in this order.
OrderedJson function_inference_json(const FunctionInference& inference);

}  // namespace palisor::orchestration
