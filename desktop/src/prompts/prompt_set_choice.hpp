// The choice of a prompt command's texts: the set built from the prompt pack released to its
// serving request (built anew for the one call, never stored), else the shared set of its
// PackStore slot, taken under the slot's lock and used after the lock is let go, so a set
// replaced meanwhile changes no prompt under way. Any thread; reads, never writes.
#pragma once

#include "core/poisonable.hpp"
#include "prompt_library/policy_pack.hpp"
#include "prompts/pack_store.hpp"
#include "serving_request/released_pack.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace palisor::prompts {

inline constexpr std::string_view kPackNotDownloaded =
    "The AI prompt pack has not been downloaded yet. Retry once the download completes.";

template <class Set>
using SharedSet = std::shared_ptr<const Set>;

// The slot's set (shared, not copied); the poisoned-lock text; for an empty slot the text of
// require_serving_request_for_pack, else kPackNotDownloaded.
template <class Set>
std::expected<SharedSet<Set>, std::string> loaded_pack_or_error(PackSlot<Set>& slot, const PackRegistry& registry) {
  auto held = slot.get();
  if (!held) return std::unexpected(std::string(held.error().text()));
  if (*held) return std::move(*held);
  if (auto needed = require_serving_request_for_pack(registry.adapters, registry.packs); !needed) {
    return std::unexpected(std::move(needed.error()));
  }
  return std::unexpected(std::string(kPackNotDownloaded));
}

template <class Set>
using SetFromPack = std::expected<Set, std::string> (*)(const prompt_library::PolicyPack&);

// require_serving_task for `task` decides: its failure text; the set `build` makes of the released
// pack (or its missing-entry text); without a released pack, loaded_pack_or_error on `slot`.
template <class Set>
std::expected<SharedSet<Set>, std::string> prompt_set_for_request(ServingRequests& requests,
                                                                  const std::optional<std::string>& id,
                                                                  std::string_view task, PackSlot<Set>& slot,
                                                                  SetFromPack<Set> build,
                                                                  const PackRegistry& registry) {
  auto released = require_serving_task(requests, id, task, registry.adapters);
  if (!released) return std::unexpected(std::move(released.error()));
  if (*released) {
    auto set = build(**released);
    if (!set) return std::unexpected(std::move(set.error()));
    return std::make_shared<const Set>(std::move(*set));
  }
  return loaded_pack_or_error(slot, registry);
}

}  // namespace palisor::prompts
