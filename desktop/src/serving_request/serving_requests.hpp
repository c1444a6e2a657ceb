// ServingRequests: the registry of serving-request leases (the decision of what serves one piece
// of AI work, kept under a short id), its generation counter and the page-load reset.
// Every operation is safe from any thread; the lease map is guarded by one Poisonable lock.
#pragma once

#include "core/json.hpp"
#include "core/poisonable.hpp"
#include "core/state_registry.hpp"
#include "platform/shell/shell_port.hpp"
#include "serving_request/serving_lease.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <type_traits>
#include <string>
#include <string_view>
#include <variant>

namespace palisor {

struct ServingRequests {
  static constexpr std::string_view state_name = "ServingRequests";
  static constexpr std::size_t kMaxLeases = 64;

  using LeaseMap = std::map<std::string, std::shared_ptr<const ServingLease>, std::less<>>;

  // Source of lease ids; taken once per stored lease, never reset.
  std::atomic<std::uint64_t> next_lease_number{0};
  // Raised by every page-load reset; a resolution begun under an older value is refused.
  std::atomic<std::uint64_t> generation{0};
  // The live leases by id (decimal text of their number); at most kMaxLeases entries.
  Poisonable<LeaseMap> leases;
};

// Why no lease was opened: nothing can serve the task yet (no text), or a refusal text.
struct ServingNotReady {};
using ServingRefusal = std::variant<ServingNotReady, std::string>;

// The text of a refusal as log lines show it.
std::string serving_error_text(const ServingRefusal& refusal);

// A refusal as begin_serving_request answers it: the text, or for not ready the code object
// {"code": "ai_generation_unavailable", "message": "AI is not ready to generate yet."}; and its
// form for the command reference (core/answer_form.hpp).
OrderedJson failure_value(ServingRefusal&& refusal);
std::string failure_form(std::type_identity<ServingRefusal>);

// Stores a lease resolved while the generation was `generation_seen`; answers its new id, or
// "poisoned lock: another task failed inside", "AI serving request was invalidated during
// resolution" (a reset happened meanwhile) or "Too many pending AI requests" (checked in that order).
std::expected<std::string, std::string> store_serving_lease(ServingRequests& requests,
                                                            std::uint64_t generation_seen,
                                                            std::shared_ptr<const ServingLease> lease);

// The live lease with this id (a new shared reference; it stays in the map), or
// "AI serving request expired or was released", or the poisoned-lock text.
std::expected<std::shared_ptr<const ServingLease>, std::string> serving_lease_released(ServingRequests& requests,
                                                                                       std::string_view id);

// Removes the lease whose id equals `id` exactly, if any; holders of it keep their reference.
// Answers the poisoned-lock error when an earlier holder failed inside (nothing changes).
std::expected<void, PoisonError> end_serving_lease(ServingRequests& requests, std::string_view id);

// Raises the generation by one and drops every lease.
void reset_serving_requests(ServingRequests& requests);

// The shell's page-load hook: resets the registry when a load of the "main" window starts and
// ServingRequests is registered; every other load does nothing.
void reset_serving_requests_on_load(const StateRegistry& registry, std::string_view window,
                                    shell::PageLoadPhase phase);

}  // namespace palisor
