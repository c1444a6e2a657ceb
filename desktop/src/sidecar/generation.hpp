// generate and generate_stream: one generation at a time, admitted by the generation permit and
// registered under the front end's request id, served by the lease's target (or the model
// resolved on its own), sent to the inference program and answered with its text and the
// provenance of the lease. The program's stop cancels it as cancel_generation does. Blocking: run
// it on the blocking pool.
#pragma once

#include "core/app_handle.hpp"
#include "core/io_ports.hpp"
#include "core/json.hpp"
#include "models/model_catalogue.hpp"
#include "serving_request/serving_requests.hpp"
#include "sidecar/sidecar_process_state.hpp"
#include "sidecar/sidecar_request.hpp"

#include <expected>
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

// {"text", "provenance"?} for Whole, {"request_id", "text", "provenance"?} for Stream; or the
// failure text of the first step that fails.
std::expected<OrderedJson, std::string> run_generation(SidecarProcessState& state, const AppHandle& app,
                                                       ServingRequests& requests,
                                                       const models::ModelCatalogue& catalogue, GenerationKind kind,
                                                       GenerationCall call, const IoPorts& io = {});

}  // namespace palisor::sidecar
