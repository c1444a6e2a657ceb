// What a generation runs on: the lease's target and identity when it names a serving request,
// else (only while the registry lists no adapter) the model resolved on its own, with no
// provenance. Any thread; the lease map's lock is held only for the lookup.
#pragma once

#include "core/io_ports.hpp"
#include "models/model_catalogue.hpp"
#include "serving_request/serving_requests.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace palisor {

struct CheckedGeneration {
  GenerationTarget target;
  std::optional<GenerationProvenance> provenance;
};

// "AI serving request expired or was released", the poisoned-lock text, "AI serving request
// model mismatch", "A serving request is required before AI generation", or the resolution's text.
std::expected<CheckedGeneration, std::string> check_serving_request(ServingRequests& requests,
                                                                    const std::optional<std::string>& id,
                                                                    std::string_view model,
                                                                    const models::ModelCatalogue& catalogue,
                                                                    const IoPorts& io = {});

}  // namespace palisor
