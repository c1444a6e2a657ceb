/*
 * Decides what a generation runs on by trying the lease first and resolving the model directly
 * only when no id is given, so an id that fails its lookup ends the call with an error.
 */
#include "serving_request/serving_check.hpp"

#include "models/serving_model.hpp"

namespace palisor {

std::expected<CheckedGeneration, std::string> check_serving_request(ServingRequests& requests,
                                                                    const std::optional<std::string>& id,
                                                                    std::string_view model,
                                                                    const models::ModelCatalogue& catalogue,
                                                                    const IoPorts& io) {
  if (id) {
    auto lease = serving_lease_released(requests, *id);
    if (!lease) return std::unexpected(std::move(lease.error()));
    // The lease fixes its model, so a caller naming another one is refused, not switched silently.
    if ((*lease)->target.name != model) return std::unexpected(std::string("AI serving request model mismatch"));
    // Target and identity are copied, so the answer stays usable after the lease is removed.
    return CheckedGeneration{(*lease)->target, (*lease)->identity};
  }
  if (!catalogue.registry().adapters.empty()) {
    return std::unexpected(std::string("A serving request is required before AI generation"));
  }
  auto target = models::resolve_serving_model(catalogue, model, io);
  if (!target) return std::unexpected(std::move(target.error()));
  return CheckedGeneration{std::move(*target), std::nullopt};
}

}  // namespace palisor
