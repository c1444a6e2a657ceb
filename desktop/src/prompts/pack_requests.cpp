/*
 * Turns observation records into system and user messages by joining texts from a chosen prompt
 * set with the rendered data. The requests share one course: prompt_set_for_request picks the set
 * for the task and store slot, a failure there returns before anything is assembled, and the
 * messages are then built from that set. The summary alone can fail later too, in its final
 * rendering step.
 */
#include "prompts/pack_requests.hpp"

#include "prompt_library/portrait_pipeline/session_digest.hpp"
#include "prompt_library/summary/observation_data.hpp"
#include "prompt_library/summary/summary_prompt.hpp"
#include "prompts/prompt_set_choice.hpp"

#include <fmt/format.h>

#include <utility>

namespace palisor::prompts {
namespace {

namespace pl = prompt_library;

// Observation methods are compared byte for byte: "anecdotal" is not anecdotal.
constexpr std::string_view kAnecdotal = "ANECDOTAL";
constexpr std::string_view kAbc = "ABC";

// An empty list counts the same as one left out, so the sparse-data test does not depend on which
// form the sender chose.
template <class T>
bool absent_or_empty(const std::optional<T>& value) {
  return !value || value->empty();
}

}  // namespace

std::expected<std::shared_ptr<const pl::SummaryPromptSet>, std::string> loaded_pack_or_error(
    PackStore& store, const PackRegistry& registry) {
  // The argument is a slot, not the whole store, so this resolves to another overload and does not
  // call itself.
  return loaded_pack_or_error(store.summary, registry);
}

PromptOutcome claim_extraction_prompt_for_request(ai_inputs::ClaimExtractionInput input, PackStore& store,
                                                  ServingRequests& requests, const std::optional<std::string>& id,
                                                  const PackRegistry& registry) {
  auto set = prompt_set_for_request(requests, id, "claim_extraction", store.summary, &pl::summary_prompts_from_pack,
                                    registry);
  if (!set) return std::unexpected(std::move(set.error()));
  // `texts` points into the set that `set` keeps alive, so `set` must stay in scope until the
  // messages are built.
  const pl::SummaryPromptSet& texts = **set;
  const std::string& method = input.config.method;
  std::string user = method == kAnecdotal ? texts.extraction_narrative_instruction : texts.extraction_interval_instruction;
  // The quote rule adds to the interval instruction, since "ABC" is not kAnecdotal and has already
  // taken that branch above.
  if (method == kAbc) user += texts.extraction_abc_quote_rule;
  user += pl::summary::render_observation_data(pl::summary::claim_extraction_view(input));
  return PromptMessages{{"system", texts.extraction_system}, {"user", std::move(user)}};
}

PromptOutcome summary_prompt_for_request(ai_inputs::SummaryPromptInput input, PackStore& store,
                                         ServingRequests& requests, const std::optional<std::string>& id,
                                         const PackRegistry& registry) {
  auto set = prompt_set_for_request(requests, id, "summary_narrative", store.summary, &pl::summary_prompts_from_pack,
                                    registry);
  if (!set) return std::unexpected(std::move(set.error()));
  const pl::SummaryPromptSet& texts = **set;
  const bool anecdotal = input.config.method == kAnecdotal;
  std::string user = texts.intro;
  user += pl::summary::render_observation_data(pl::summary::summary_view(input));
  // Constraints that are present with no validated claims still write the preamble and the close,
  // with no lines between them.
  if (input.constraints) {
    user += anecdotal ? texts.narrative_validated_claims_preamble : texts.validated_claims_preamble;
    std::size_t number = 0;
    for (const auto& claim : input.constraints->validated) {
      // The number is raised before it is printed, so the first claim reads "1. [type] claim".
      user += fmt::format("{}. [{}] {}\n", ++number, claim.type, claim.claim);
    }
    user += texts.validated_claims_close;
  }
  // A single filled list is enough to leave the sparse-data text out.
  if (absent_or_empty(input.log_entries) && absent_or_empty(input.abc_entries) &&
      absent_or_empty(input.narrative_entries) && absent_or_empty(input.session_notes)) {
    user += texts.sparse_data;
  }
  user += anecdotal ? texts.narrative_rules_footer : texts.rules_footer;
  // This comes after the footer because the renderer works on the whole user text, and its failure
  // becomes the answer.
  auto rendered = pl::summary::render_summary_prompt(std::move(user), input);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  return PromptMessages{{"system", texts.local_role}, {"user", std::move(*rendered)}};
}

PromptOutcome session_digest_prompt_for_request(ai_inputs::SessionDigestInput input, PackStore& store,
                                                ServingRequests& requests, const std::optional<std::string>& id,
                                                const PackRegistry& registry) {
  auto set = prompt_set_for_request(requests, id, "digest", store.digest, &pl::digest_prompts_from_pack, registry);
  if (!set) return std::unexpected(std::move(set.error()));
  return pl::portrait_pipeline::build_session_digest_prompt(std::move(input), **set);
}

}  // namespace palisor::prompts
