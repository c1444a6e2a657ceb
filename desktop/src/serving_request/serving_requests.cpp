// The serving-request registry's operations on its lease map and generation counter.
#include "serving_request/serving_requests.hpp"

#include "core/command.hpp"

#include <string>
#include <utility>

namespace palisor {

std::string serving_error_text(const ServingRefusal& refusal) {
  if (const auto* text = std::get_if<std::string>(&refusal)) return *text;
  return "AI is not ready to generate yet.";
}

OrderedJson provenance_json(const GenerationProvenance& provenance) {
  OrderedJson value = OrderedJson::object();
  value["adapter_name"] = provenance.adapter_name ? OrderedJson(*provenance.adapter_name) : OrderedJson(nullptr);
  value["artifact_version"] =
      provenance.artifact_version ? OrderedJson(*provenance.artifact_version) : OrderedJson(nullptr);
  value["serving_contract"] = provenance.serving_contract;
  return value;
}

// The checks and the insertion share one hold of the lock, so two concurrent stores cannot both
// take the last free place.
std::expected<std::string, std::string> store_serving_lease(ServingRequests& requests, std::uint64_t generation_seen,
                                                            std::shared_ptr<const ServingLease> lease) {
  auto guard = requests.leases.lock();
  if (!guard) return std::unexpected(std::string(guard.error().text()));
  // A reset takes the same lock, so it either came first and shows here, or comes later and clears
  // the new lease. A resolution begun at generation 3 is refused once a reload has made it 4.
  if (requests.generation.load() != generation_seen) {
    return std::unexpected(std::string("AI serving request was invalidated during resolution"));
  }
  ServingRequests::LeaseMap& map = **guard;
  // With 64 leases held the next one is refused; nothing is evicted to make room.
  if (map.size() >= ServingRequests::kMaxLeases) return std::unexpected(std::string("Too many pending AI requests"));
  // Drawn after the checks, so a refused store uses up no number; the first id is "0".
  std::string id = std::to_string(requests.next_lease_number.fetch_add(1));
  map.emplace(id, std::move(lease));
  return id;
}

std::expected<std::shared_ptr<const ServingLease>, std::string> serving_lease_released(ServingRequests& requests,
                                                                                       std::string_view id) {
  auto guard = requests.leases.lock();
  if (!guard) return std::unexpected(std::string(guard.error().text()));
  // The map's transparent comparator lets the view be looked up without building a string.
  auto it = (*guard)->find(id);
  if (it == (*guard)->end()) return std::unexpected(std::string("AI serving request expired or was released"));
  return it->second;
}

// An unknown id counts as success, so ending a lease twice, or after a reset, is harmless.
std::expected<void, PoisonError> end_serving_lease(ServingRequests& requests, std::string_view id) {
  auto guard = requests.leases.lock();
  if (!guard) return std::unexpected(guard.error());
  auto it = (*guard)->find(id);
  if (it != (*guard)->end()) (*guard)->erase(it);
  return {};
}

void reset_serving_requests(ServingRequests& requests) {
  auto guard = requests.leases.lock();
  // Raised even when the lock is poisoned, and before the leases are dropped.
  requests.generation.fetch_add(1);
  // A poisoned map stays unreachable to every later lookup, so its leases are gone either way.
  if (guard) (*guard)->clear();
}

void reset_serving_requests_on_load(const StateRegistry& registry, std::string_view window,
                                    shell::PageLoadPhase phase) {
  if (phase != shell::PageLoadPhase::Started || window != "main") return;
  if (auto requests = registry.get<ServingRequests>()) reset_serving_requests(*requests);
}

OrderedJson failure_value(ServingRefusal&& refusal) {
  if (auto* text = std::get_if<std::string>(&refusal)) return OrderedJson(std::move(*text));
  // error_code answers a failed result; its error part is the object wanted here.
  return command::error_code("ai_generation_unavailable", "AI is not ready to generate yet.").error();
}

// Dumps the value that failure_value really answers, so the reference text follows any change to
// it.
std::string failure_form(std::type_identity<ServingRefusal>) {
  return "a text, or the object `" + failure_value(ServingNotReady{}).dump() + "`";
}

}  // namespace palisor
