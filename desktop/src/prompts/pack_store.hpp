// PackStore: the managed state holding the prompt sets of the loaded prompt pack, one slot per
// kind of set, each behind its own lock. Registered at start-up with every slot empty. Any thread
// may read a slot: a reader takes a shared reference under the lock and lets the lock go at once,
// so a set replaced meanwhile never changes a prompt already under way.
#pragma once

#include "core/poisonable.hpp"
#include "prompt_library/prompt_sets.hpp"

#include <expected>
#include <memory>
#include <string_view>
#include <utility>

namespace palisor {

// One slot: empty (nullptr) or one shared, immutable prompt set.
template <class Set>
class PackSlot {
 public:
  // The held set, nullptr when the slot is empty; PoisonError after a holder failed inside.
  std::expected<std::shared_ptr<const Set>, PoisonError> get() {
    auto guard = slot_.lock();
    if (!guard) return std::unexpected(guard.error());
    return **guard;
  }

  // Holds `set` from now on (nullptr empties the slot); PoisonError after a holder failed inside.
  std::expected<void, PoisonError> put(std::shared_ptr<const Set> set) {
    auto guard = slot_.lock();
    if (!guard) return std::unexpected(guard.error());
    **guard = std::move(set);
    return {};
  }

 private:
  Poisonable<std::shared_ptr<const Set>> slot_;
};

struct PackStore {
  static constexpr std::string_view state_name = "PackStore";

  PackSlot<prompt_library::SummaryPromptSet> summary;
  PackSlot<prompt_library::DigestPromptSet> digest;
  PackSlot<prompt_library::CrossSessionPromptSet> cross_session;
  PackSlot<prompt_library::HypothesisPromptSet> hypothesis;
  PackSlot<prompt_library::WebPromptSet> web;
};

}  // namespace palisor
