/*
 * Turns a failure ahead of the swap into a RecoveryInstallFailure, after trying to remove the
 * replacement key.
 */
#include "restore/replacement_key.hpp"

#include "core/logging.hpp"

namespace palisor::restore {

RecoveryInstallFailure rollback_replacement_key(const std::optional<RemoveReplacementKey>& remove,
                                                std::string message) {
  // Tests both the optional and the function inside it, since calling an empty std::function
  // throws.
  if (remove && *remove) {
    if (auto removed = (*remove)(); !removed) {
      logging::warn("palisor_lib::db::backup",
                    "could not remove the unused replacement key after a pre-install failure: {}", removed.error());
    }
  }
  return RecoveryInstallFailure{RecoveryInstallFailure::Kind::BeforeSwap, std::move(message), false};
}

}  // namespace palisor::restore
