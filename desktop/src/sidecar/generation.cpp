#include "sidecar/generation.hpp"

#include "serving_request/serving_check.hpp"
#include "sidecar/generation_admission.hpp"
#include "sidecar/message_debug.hpp"
#include "sidecar/request_exchange.hpp"
#include "sidecar/sidecar_state.hpp"
#include "sidecar/sidecar_supervisor.hpp"

#include <fmt/format.h>

#include <stop_token>

namespace palisor::sidecar {
namespace {

// The answer's text from the final reply, or the failure it stands for.
std::expected<std::string, std::string> reply_text(GenerationKind kind, SidecarMessage reply) {
  if (auto* error = std::get_if<Error>(&reply)) return std::unexpected(std::move(error->message));
  if (kind == GenerationKind::Whole) {
    if (auto* response = std::get_if<Response>(&reply)) {
      if (response->error) return std::unexpected(std::move(*response->error));
      return std::move(response->text);
    }
  } else if (auto* done = std::get_if<Done>(&reply)) {
    return std::move(done->text);
  }
  return std::unexpected(fmt::format("Unexpected response: {}", debug_sidecar_message(reply)));
}

}  // namespace

GenerateParams default_generate_params() {
  GenerateParams params;
  params.max_tokens = 2000;
  params.context_size = 4096;
  params.temperature = 0.65f;
  params.min_p = 0.0f;
  params.top_p = 0.95f;
  params.repeat_penalty = 1.12f;
  params.repeat_last_n = 128;
  return params;
}

namespace {

// What an admitted generation holds until it has ended: the permit, and its registration, which
// is given back before the permit.
struct Admitted {
  GenerationPermit permit;
  GenerationGuard guard;
};

// The generation once the program runs for its target: the request and its answer.
std::expected<OrderedJson, std::string> generate_when_ready(SidecarProcessState& state, const AppHandle& app,
                                                            GenerationKind kind, GenerationCall call,
                                                            const CheckedGeneration& checked) {
  // An exit asked by now ends the generation as a cancel before its start does; one asked later
  // sends the cancel line as cancel_generation does, and the kill at the exit is the fallback.
  if (app.runtime().stop_requested()) return std::unexpected(std::string(kGenerationCancelled));
  const std::stop_callback cancel_at_stop(app.runtime().stop_token(),
                                          [&state] { (void)serialize_sidecar_request(state, CancelRequest{}); });

  GenerateParams params = std::move(call.params);
  params.model_path = checked.target.model_path;
  params.model_revision = checked.target.model_revision;
  params.adapter_path = checked.target.adapter_path;
  std::expected<SidecarMessage, std::string> reply;
  if (kind == GenerationKind::Stream) {
    auto claim = claim_stream_request(state, call.request_id);
    if (!claim) return std::unexpected(std::move(claim.error()));
    reply = sidecar_request_timeout(state, app, GenerateStreamRequest{std::move(params)});
  } else {
    reply = sidecar_request_timeout(state, app, GenerateRequest{std::move(params)});
  }
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto text = reply_text(kind, std::move(*reply));
  if (!text) return std::unexpected(std::move(text.error()));
  // A cancel that came first leaves its status; the reply still answers.
  (void)mark_generation_completed(state, call.request_id);

  OrderedJson result = OrderedJson::object();
  if (kind == GenerationKind::Stream) result["request_id"] = call.request_id;
  result["text"] = std::move(*text);
  if (checked.provenance) result["provenance"] = provenance_json(*checked.provenance);
  return result;
}

}  // namespace

void run_generation(const std::shared_ptr<SidecarProcessState>& state, const AppHandle& app, ServingRequests& requests,
                    const models::ModelCatalogue& catalogue, GenerationKind kind, GenerationCall call,
                    GenerationDone done, const IoPorts& io, std::string label) {
  auto permit = try_generation_permit(*state);
  if (!permit) {
    record_refused_generation(*state, call.request_id);
    return done(std::unexpected(std::string("Another generation is already in progress")));
  }
  auto guard = begin_generation(*state, call.request_id);
  if (!guard) return done(std::unexpected(std::move(guard.error())));
  auto admitted = std::make_shared<std::optional<Admitted>>(Admitted{std::move(*permit), std::move(*guard)});
  auto finish = [admitted, done](std::expected<OrderedJson, std::string> outcome) {
    admitted->reset();
    done(std::move(outcome));
  };
  auto checked = check_serving_request(requests, call.serving_request, call.model, catalogue, io);
  if (!checked) return finish(std::unexpected(std::move(checked.error())));
  const std::optional<std::string> id = (*admitted)->guard.request_id();
  // The program runs for the runtime, and no cancel came before or during its start.
  if (generation_cancel_requested(*state, id)) return finish(std::unexpected(std::string(kGenerationCancelled)));
  const models::SidecarRuntime runtime = checked->target.runtime;
  ensure_sidecar_running(
      app, runtime,
      [state, app, kind, id, finish, call = std::make_shared<GenerationCall>(std::move(call)),
       checked = std::make_shared<CheckedGeneration>(std::move(*checked))](std::expected<void, std::string> running) {
        if (!running) return finish(std::unexpected(std::move(running.error())));
        if (generation_cancel_requested(*state, id)) return finish(std::unexpected(std::string(kGenerationCancelled)));
        finish(generate_when_ready(*state, app, kind, std::move(*call), *checked));
      },
      std::move(label));
}

}  // namespace palisor::sidecar
