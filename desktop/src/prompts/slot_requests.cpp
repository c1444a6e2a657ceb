/*
 * Each request hands its task name, its store slot and the matching pack builder to
 * prompt_set_for_request, which answers with one set or a failure text. A failure is returned
 * before anything is rendered, so the renderer always has a set to work from.
 */
#include "prompts/slot_requests.hpp"

#include "prompt_library/cross_session_summary/cross_session_prompt.hpp"
#include "prompt_library/fba/hypothesis_prompt.hpp"
#include "prompts/prompt_set_choice.hpp"

#include <utility>

namespace palisor::prompts {

namespace pl = prompt_library;

PromptOutcome fba_hypothesis_prompt_for_request(ai_inputs::FbaHypothesisPromptInput input, PackStore& store,
                                                ServingRequests& requests, const std::optional<std::string>& id,
                                                const PackRegistry& registry) {
  auto set = prompt_set_for_request(requests, id, "hypothesis", store.hypothesis, &pl::hypothesis_prompts_from_pack,
                                    registry);
  if (!set) return std::unexpected(std::move(set.error()));
  // The local shared pointer keeps the set alive until rendering is done, even if the slot is
  // given another set meanwhile.
  return pl::fba::render_fba_hypothesis_prompt(std::move(input), **set);
}

std::string_view cross_session_task(const ai_inputs::CrossSessionSummaryInput& input) {
  return input.mode == "intervention" ? "cross_session_intervention" : "cross_session_summary";
}

PromptOutcome cross_session_prompt_for_request(ai_inputs::CrossSessionSummaryInput input, PackStore& store,
                                               ServingRequests& requests, const std::optional<std::string>& id,
                                               const PackRegistry& registry) {
  // Both tasks use the same slot and builder; the mode changes only the task asked for. It is read
  // here, before the input is moved into the renderer.
  auto set = prompt_set_for_request(requests, id, cross_session_task(input), store.cross_session,
                                    &pl::cross_session_prompts_from_pack, registry);
  if (!set) return std::unexpected(std::move(set.error()));
  return pl::cross_session_summary::render_cross_session_summary_prompt(std::move(input), **set);
}

}  // namespace palisor::prompts
