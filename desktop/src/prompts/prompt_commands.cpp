/*
 * Builds the table of prompt commands that the command layer can call by name. Three templates
 * wrap the request functions according to what they need: pack store and leases, leases alone, or
 * just the input. Each wrapper pairs a handler with the descriptions of its arguments, and the
 * handler passes what the request function answers to prompt_command_reply. The web texts have
 * their own handler because they answer texts, not messages.
 */
#include "prompts/prompt_commands.hpp"

#include "prompts/fba_prose_prompts.hpp"
#include "prompts/pack_requests.hpp"
#include "prompts/portrait_requests.hpp"
#include "prompts/prompt_reply.hpp"
#include "prompts/slot_requests.hpp"
#include "prompts/web_prompt_texts.hpp"

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace palisor::prompts {
namespace {

using namespace command;

using Request = std::optional<std::string>;

// A prompt command over input record `Input`, answered by `work` (one of the *_for_request).
template <class Input>
CommandSpec prompt_command(std::string_view name,
                           PromptOutcome (*work)(Input, PackStore&, ServingRequests&, const Request&,
                                                 const PackRegistry&)) {
  // The argument descriptions at the end stand in the same order as the lambda's parameters:
  // input, store, leases, request id. Change both together. `work` is a plain function pointer,
  // captured by value, so the command can outlive this call.
  return make_command(
      name, Mode::AtOnce,
      [work](Input input, std::shared_ptr<PackStore> store, std::shared_ptr<ServingRequests> requests,
             Request id) {
        return prompt_command_reply(work(std::move(input), *store, *requests, id, program_pack_registry()));
      },
      Record<Input>{"input"}, State<PackStore>{}, State<ServingRequests>{}, OptionalText{"servingRequest"});
}

// A prompt command over `Input` with built-in texts that checks only the lease for its task.
template <class Input>
CommandSpec lease_checked_command(std::string_view name,
                                  PromptOutcome (*work)(Input, ServingRequests&, const Request&, const PackRegistry&)) {
  // `Input` is deduced from the request function and may be a const reference, as for synthesis,
  // or a plain value, as for extraction. Removing the reference gives the handler a record of its
  // own in both cases, and the moved value binds to either form.
  return make_command(
      name, Mode::AtOnce,
      [work](std::remove_cvref_t<Input> input, std::shared_ptr<ServingRequests> requests, Request id) {
        return prompt_command_reply(work(std::move(input), *requests, id, program_pack_registry()));
      },
      Record<std::remove_cvref_t<Input>>{"input"}, State<ServingRequests>{}, OptionalText{"servingRequest"});
}

// A prompt command over `Input` with built-in texts and no state.
template <class Input>
CommandSpec built_in_command(std::string_view name, PromptMessages (*build)(const Input&)) {
  // The builders return messages rather than an outcome, so there is no failure to pass on. These
  // commands take no "servingRequest" argument.
  return make_command(
      name, Mode::AtOnce, [build](Input input) { return prompt_command_reply(build(input)); }, Record<Input>{"input"});
}

}  // namespace

// The input type of each command comes from the function's signature, so a new request with a
// matching signature needs just one more entry here. The names are what callers use, so renaming
// one breaks its callers.
std::vector<CommandSpec> prompt_commands() {
  std::vector<CommandSpec> list;
  list.push_back(prompt_command("build_session_digest_prompt", &session_digest_prompt_for_request));
  list.push_back(prompt_command("build_summary_prompt", &summary_prompt_for_request));
  list.push_back(prompt_command("build_claim_extraction_prompt", &claim_extraction_prompt_for_request));
  list.push_back(prompt_command("build_fba_hypothesis_prompt", &fba_hypothesis_prompt_for_request));
  list.push_back(prompt_command("build_cross_session_summary_prompt", &cross_session_prompt_for_request));
  // There is no input record here, so prompt_command does not fit: the handler takes just the
  // store, the leases and the id, and turns a failure into an error text itself.
  list.push_back(make_command(
      "get_web_prompt_text", Mode::AtOnce,
      [](std::shared_ptr<PackStore> store, std::shared_ptr<ServingRequests> requests,
         Request id) -> TextOutcome<One<WebPromptTexts>> {
        auto texts = web_prompt_texts_for_request(*store, *requests, id);
        if (!texts) return error_text(std::move(texts.error()));
        return serialize_web_prompt_texts(*texts);
      },
      State<PackStore>{}, State<ServingRequests>{}, OptionalText{"servingRequest"}));
  list.push_back(lease_checked_command("build_extraction_prompt", &extraction_prompt_for_request));
  list.push_back(lease_checked_command("build_synthesis_prompt", &synthesis_prompt_for_request));
  list.push_back(built_in_command("build_fba_descriptive_prompt", &build_fba_descriptive_messages));
  list.push_back(built_in_command("build_fba_section_prompt", &build_fba_section_messages));
  return list;
}

}  // namespace palisor::prompts
