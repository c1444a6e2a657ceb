// The checking and analysis commands read their input records and answer their result objects:
// validate_claims, validate_prose, analyze_cross_session_evidence and compute_summary_params_cmd.
#include "prompts/commands.hpp"

#include "ai_inputs/evidence_inputs.hpp"
#include "ai_inputs/validation_inputs.hpp"
#include "prompts/evidence_analysis.hpp"
#include "prompts/summary_params.hpp"
#include "prompts/validate_claims.hpp"
#include "prompts/validate_prose.hpp"

namespace palisor::prompts {

using namespace command;

// Three of the commands take one record argument named "input"; the last takes four separate
// optional integers. The declared outcome type tells whether a handler can fail: SureOutcome for
// those that always produce a result, TextOutcome for the one that can end in an error text.
std::vector<CommandSpec> prompts_commands() {
  std::vector<CommandSpec> list;
  list.push_back(make_command(
      "validate_claims", Mode::AtOnce,
      [](ai_inputs::ValidateClaimsInput input) -> command::SureOutcome<command::One<ClaimValidationResult>> {
        return claim_validation_json(validate_claim_list(std::move(input)));
      },
      Record<ai_inputs::ValidateClaimsInput>{"input"}));
  // validate_prose yields either a result or an error, so the error is turned into the command's
  // error text before the result is dereferenced for its JSON form.
  list.push_back(make_command(
      "validate_prose", Mode::AtOnce,
      [](ai_inputs::ValidateProseInput input) -> command::TextOutcome<command::One<ProseValidationResult>> {
        auto result = validate_prose(std::move(input));
        if (!result) return error_text(std::move(result.error()));
        return prose_validation_json(*result);
      },
      Record<ai_inputs::ValidateProseInput>{"input"}));
  list.push_back(make_command(
      "analyze_cross_session_evidence", Mode::AtOnce,
      [](const ai_inputs::EvidenceAnalysisInput& input) -> command::SureOutcome<command::One<EvidenceAnalysisResult>> {
        return evidence_analysis_json(analyze_evidence(input));
      },
      Record<ai_inputs::EvidenceAnalysisInput>{"input"}));
  // The argument readers at the end pair with the lambda's parameters by position: "logEntries"
  // fills log and "activityLog" fills activity. All four share one type, so swapping two of them
  // would still compile; change both lists together.
  list.push_back(make_command(
      "compute_summary_params_cmd", Mode::AtOnce,
      [](std::optional<std::uint32_t> log, std::optional<std::uint32_t> abc, std::optional<std::uint32_t> narrative,
         std::optional<std::uint32_t> activity) -> command::SureOutcome<command::One<SummaryParams>> {
        return write_summary_params(summary_params(log, abc, narrative, activity));
      },
      OptionalInteger<std::uint32_t>{"logEntries"}, OptionalInteger<std::uint32_t>{"abcEntries"},
      OptionalInteger<std::uint32_t>{"narrativeEntries"}, OptionalInteger<std::uint32_t>{"activityLog"}));
  return list;
}

}  // namespace palisor::prompts
