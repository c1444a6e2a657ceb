// validate_claims reads its input record, checks every claim and answers the result object.
#include "prompts/commands.hpp"

#include "ai_inputs/validation_inputs.hpp"
#include "prompts/validate_claims.hpp"

namespace palisor::prompts {

using namespace command;

std::vector<CommandSpec> prompts_commands() {
  std::vector<CommandSpec> list;
  list.push_back(make_command(
      "validate_claims", Mode::AtOnce,
      [](ai_inputs::ValidateClaimsInput input) -> Answer {
        return claim_validation_json(validate_claim_list(std::move(input)));
      },
      Record<ai_inputs::ValidateClaimsInput>{"input"}));
  return list;
}

}  // namespace palisor::prompts
