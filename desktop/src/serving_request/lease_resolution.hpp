// begin_serving_request's decision: which model (a base, or a tuned composite for a released
// task), which adapter identity and which released prompt pack serve one task, stored as a lease
// and answered as the grant. Every call reads the registry lists, the catalogue and the pack
// files afresh; the lease map's lock is taken only to store. Any thread.
#pragma once

#include "core/io_ports.hpp"
#include "core/json.hpp"
#include "models/model_catalogue.hpp"
#include "serving_request/serving_requests.hpp"

#include <expected>
#include <string_view>

namespace palisor {

// The grant {"id","model","template","think_suppression","sampling","identity"} of the stored
// lease, or the refusal: not ready (nothing usable serves the task now) or a failure text.
std::expected<OrderedJson, ServingRefusal> open_serving_lease(ServingRequests& requests,
                                                              const models::ModelCatalogue& catalogue,
                                                              std::string_view task, std::string_view model,
                                                              const IoPorts& io = {});
// The same over the program's catalogue.
std::expected<OrderedJson, ServingRefusal> open_serving_lease(ServingRequests& requests, std::string_view task,
                                                              std::string_view model);

}  // namespace palisor
