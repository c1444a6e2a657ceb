// infer_function_cmd reads the chain analysis and the optional tag set and answers the inference.
#include "orchestration/commands.hpp"

#include "ai_inputs/evidence_inputs.hpp"
#include "orchestration/function_inference.hpp"

namespace palisor::orchestration {

using namespace command;

std::vector<CommandSpec> orchestration_commands() {
  std::vector<CommandSpec> list;
  list.push_back(make_command(
      "infer_function_cmd", Mode::AtOnce,
      [](const ai_inputs::ChainAnalysis& chain, const std::optional<ai_inputs::TagSet>& tag_set) -> command::SureOutcome<command::One<FunctionInference>> {
        return function_inference_json(infer_function(chain, tag_set));
      },
      Record<ai_inputs::ChainAnalysis>{"chainAnalysis"}, OptionalRecord<ai_inputs::TagSet>{"tagSet"}));
  return list;
}

}  // namespace palisor::orchestration
