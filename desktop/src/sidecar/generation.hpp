// generate and generate_stream: one generation at a time, admitted by the generation permit and
// registered under the front end's request id, served by the lease's target (or the model
// resolved on its own), sent to the inference program and answered with its text and the
// provenance of the lease. The program's stop cancels it as cancel_generation does. A generation
// holds no thread while it waits for a start of the program in progress; it runs on the blocking
// pool, where it waits for the program's answer.
#pragma once

#include "core/app_handle.hpp"
#include "core/io_ports.hpp"
#include "core/json.hpp"
#include "models/model_catalogue.hpp"
#include "serving_request/serving_requests.hpp"
#include "sidecar/sidecar_process_state.hpp"
#include "sidecar/sidecar_request.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace palisor::sidecar {

enum class GenerationKind { Whole, Stream };

struct GenerationCall {
  GenerateParams params;  // prompt, sampling, stop tokens and schema; the model path is filled in
  std::string model;
  std::string request_id;
  std::optional<std::string> serving_request;
};

// The defaults of a call that names no sampling: 2000 tokens, a context of 4096, temperature
// 0.65, min_p 0, top_p 0.95, repeat penalty 1.12 over the last 128 tokens, no stop tokens.
GenerateParams default_generate_params();

using GenerationDone = std::function<void(std::expected<OrderedJson, std::string>)>;

// `done` gets {"text", "provenance"?} for Whole, {"request_id", "text", "provenance"?} for Stream,
// or the failure text of the first step that fails, once the permit and the registration are
// given back. The admission and the serving check run on this thread (they read the model's
// files: a thread of the blocking pool); a failure there is answered at once on it. The start
// (jobs labelled `label`) and the rest run on the blocking pool; a start refused at an exit drops
// `done` unanswered.
void run_generation(const std::shared_ptr<SidecarProcessState>& state, const AppHandle& app, ServingRequests& requests,
                    const models::ModelCatalogue& catalogue, GenerationKind kind, GenerationCall call,
                    GenerationDone done, const IoPorts& io = {}, std::string label = {});

}  // namespace palisor::sidecar
