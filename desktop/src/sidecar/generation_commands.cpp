/*
 * Builds the list of command specs through which a caller starts a generation, counts tokens or
 * cancels. Each spec pairs a handler with descriptors of the arguments it takes, and each handler
 * gets a completion that it hands on rather than returning a result. Generation and counting pass
 * their work to a pool job whose callback answers the completion; cancelling calls straight
 * through on the calling thread. State is shared by pointer, so a job can outlive the handler that
 * queued it.
 */
#include "sidecar/generation_commands.hpp"

#include "core/dispatcher.hpp"
#include "models/model_catalogue.hpp"
#include "sidecar/cancel_generation.hpp"
#include "sidecar/control_commands.hpp"
#include "sidecar/generation.hpp"
#include "sidecar/token_count.hpp"

namespace palisor::sidecar {

using namespace command;

namespace {

// Runs `work` on the blocking pool (it reads model files there, then waits for a start holding no
// thread); refused at an exit with the stopping text.
template <class T>
void on_blocking_pool(AppHandle& app, std::string_view command, const std::string& label, Completion<T> done,
                      std::function<void()> work) {
  // The call gives `work` away even when it is refused, so callers capture one copy of the
  // completion inside `work` and pass another as `done` for the refusal.
  if (!app.runtime().spawn_blocking(std::move(work), label)) {
    done.answer(std::unexpected(stopping_command_text(command)));
  }
}

// Both generation commands share this builder and differ only in name and kind. The handler
// captures its own copy of the name, because it runs long after this function has returned.
command::CommandSpec generation_command(std::string name, GenerationKind kind) {
  // The descriptors after the handler stand in the order of its parameters after `done`. Keep the
  // two lists in step: "temperature", "minP", "topP" and "repeatPenalty" have the same type, so
  // swapping two of them would still compile and mix up the values.
  return make_deferred_command(
      name,
      [kind, name](Completion<OrderedJson> done, std::string prompt, std::string model,
                   std::optional<std::int32_t> max_tokens, std::optional<std::uint32_t> context_size,
                   std::optional<float> temperature, std::optional<float> min_p, std::optional<float> top_p,
                   std::optional<float> repeat_penalty, std::optional<std::int32_t> repeat_last_n,
                   std::optional<std::vector<std::string>> stop_tokens, std::optional<std::string> json_schema,
                   std::string request_id, std::optional<std::string> serving_request,
                   std::shared_ptr<SidecarProcessState> state, std::shared_ptr<ServingRequests> requests,
                   std::string window, AppHandle& app) {
        GenerationCall call;
        // The defaults must be in place first, since each value_or below falls back to the field's
        // present value. Only an absent argument keeps the default: a maxTokens of 0 is passed on
        // as 0.
        call.params = default_generate_params();
        call.params.prompt = std::move(prompt);
        call.params.max_tokens = max_tokens.value_or(call.params.max_tokens);
        call.params.context_size = context_size.value_or(call.params.context_size);
        call.params.temperature = temperature.value_or(call.params.temperature);
        call.params.min_p = min_p.value_or(call.params.min_p);
        call.params.top_p = top_p.value_or(call.params.top_p);
        call.params.repeat_penalty = repeat_penalty.value_or(call.params.repeat_penalty);
        call.params.repeat_last_n = repeat_last_n.value_or(call.params.repeat_last_n);
        // Unlike the numbers above, absent stop tokens become an empty list, whatever the defaults
        // hold.
        call.params.stop_tokens = std::move(stop_tokens).value_or(std::vector<std::string>{});
        call.params.json_schema = std::move(json_schema);
        call.model = std::move(model);
        call.request_id = std::move(request_id);
        call.serving_request = std::move(serving_request);
        const std::string label = job_label(name, window);
        // Copies of the job share this one call instead of duplicating the prompt, and the job's
        // lambda, which is not mutable, can still move out of it. That move empties the call, so
        // the job can run only once.
        auto shared_call = std::make_shared<GenerationCall>(std::move(call));
        on_blocking_pool(app, name, label, done, [kind, done, state, requests, app, label, shared_call] {
          run_generation(
              state, app, *requests, models::program_catalogue(), kind, std::move(*shared_call),
              [done](std::expected<OrderedJson, std::string> outcome) { done.answer(std::move(outcome)); }, {},
              label);
        });
      },
      Text{"prompt"}, Text{"model"}, OptionalInteger<std::int32_t>{"maxTokens"},
      OptionalInteger<std::uint32_t>{"contextSize"}, OptionalNumber<float>{"temperature"},
      OptionalNumber<float>{"minP"}, OptionalNumber<float>{"topP"}, OptionalNumber<float>{"repeatPenalty"},
      OptionalInteger<std::int32_t>{"repeatLastN"}, OptionalTextList{"stopTokens"}, OptionalText{"jsonSchema"},
      Text{"requestId"}, OptionalText{"servingRequest"}, State<SidecarProcessState>{}, State<ServingRequests>{},
      CallingWindow{}, App{});
}

}  // namespace

std::vector<CommandSpec> generation_commands() {
  std::vector<CommandSpec> list;
  list.push_back(generation_command("generate", GenerationKind::Whole));
  list.push_back(generation_command("generate_stream", GenerationKind::Stream));
  // Behind a start in progress a count waits for it holding no thread.
  list.push_back(make_deferred_command(
      "count_tokens",
      [](Completion<std::uint64_t> done, std::string text, std::string model,
         std::shared_ptr<SidecarProcessState> state, std::string window, AppHandle& app) {
        const std::string label = job_label("count_tokens", window);
        // Mutable because the captured text is moved into the count; like the generation job, it
        // is good for a single run.
        on_blocking_pool(app, "count_tokens", label, done, [done, text, model, state, app, label]() mutable {
          count_tokens(
              state, app, models::program_catalogue(), std::move(text), model,
              [done](std::expected<std::uint64_t, std::string> outcome) { done.answer(std::move(outcome)); }, {},
              label);
        });
      },
      Text{"text"}, Text{"model"}, State<SidecarProcessState>{}, CallingWindow{}, App{}));
  // Answered once the generation has ended; no thread waits for that.
  list.push_back(make_deferred_command(
      "cancel_generation",
      [](Completion<void> done, std::optional<std::string> request_id, std::shared_ptr<SidecarProcessState> state,
         AppHandle& app) {
        // An absent id is passed on as absent. Both callbacks hold the same completion: the first
        // answers it, the second only reports whether it is waiting.
        cancel_generation(
            state, app, request_id,
            [done](std::expected<void, std::string> outcome) { done.answer(std::move(outcome)); },
            [done](bool waits) { done.waits_on_input(waits); });
      },
      OptionalText{"requestId"}, State<SidecarProcessState>{}, App{}));
  return list;
}

}  // namespace palisor::sidecar
