/*
 * Repackages accepted phone messages for the parts that carry them out: bundle announcements and
 * member failures become transfer messages on the bridge, and a reconcile becomes a started task,
 * with no result handed back to the caller.
 */
#include "companion/session/inbound_routes.hpp"

#include "companion/bundle_channel.hpp"
#include "companion/checkout/reconcile.hpp"
#include "companion/driver_supervisor.hpp"

namespace palisor::companion {

void route_bundle_available(BleBridgeState& bridge, const body::BundleAvailable& announcement) {
  submit_transfer_message(bridge, transfer::Announce{{announcement.token, announcement.manifest_sha256,
                                                      announcement.total_bytes, announcement.manifest_size}});
}

void route_bundle_error(BleBridgeState& bridge, const body::BundleError& failure) {
  submit_transfer_message(bridge,
                          transfer::MemberFailed{failure.token, failure.member_id, std::string(enum_name(failure.code))});
}

void route_reconcile(const AppHandle& app, const body::Reconcile& inventory, std::uint64_t pairing_generation) {
  ReconcileTask task{app, pairing_generation, inventory.capabilities, std::nullopt};
  // Without checkout_tokens the task's inventory stays nullopt, which is distinct from a present
  // but empty list. Missing deleted_tokens only means an empty list of deletions.
  if (inventory.checkout_tokens) {
    task.inventory = ReconcileInventory{*inventory.checkout_tokens, inventory.deleted_tokens.value_or(std::vector<std::string>{})};
  }
  start_reconcile_task(std::move(task));
}

}  // namespace palisor::companion
