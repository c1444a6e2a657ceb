/*
 * Folds a check's result into the pending state; it takes no lock itself, so the caller must
 * already hold the one around it.
 */
#include "updater/pending_update.hpp"

namespace palisor::updater {

void store_checked_update(PendingUpdateData& pending, std::optional<UpdateRecord> found) {
  if (!pending.found || !found || pending.found->version != found->version) ++pending.check_generation;
  if (!found || (pending.downloaded && pending.downloaded->record.version != found->version)) pending.downloaded.reset();
  pending.found = std::move(found);
}

}  // namespace palisor::updater
