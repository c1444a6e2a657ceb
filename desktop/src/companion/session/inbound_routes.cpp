#include "companion/session/inbound_routes.hpp"

#include "companion/checkout/reconcile.hpp"
#include "companion/driver_supervisor.hpp"
#include "core/logging.hpp"

namespace palisor::companion {
namespace {

void not_joined(std::string_view kind) {
  logging::warn(kBridgeTarget, "{} from the phone has no receiver joined yet — dropped", kind);
}

}  // namespace

void route_pairing_message(const AppHandle&, BleBridgeState&, const Command& message) {
  not_joined(command_name(message.body));
}

void route_bundle_available(BleBridgeState&, const body::BundleAvailable&) { not_joined(body::BundleAvailable::name); }

void route_bundle_error(BleBridgeState&, const body::BundleError&) { not_joined(body::BundleError::name); }

void route_reconcile(const AppHandle& app, const body::Reconcile& inventory, std::uint64_t pairing_generation) {
  ReconcileTask task{app, pairing_generation, inventory.capabilities, std::nullopt};
  if (inventory.checkout_tokens) {
    task.inventory = ReconcileInventory{*inventory.checkout_tokens, inventory.deleted_tokens.value_or(std::vector<std::string>{})};
  }
  start_reconcile_task(std::move(task));
}

void publish_pairing_incomplete(const AppHandle&) {
  logging::warn(kBridgeTarget, "pairing phase incomplete has no pairing status joined yet");
}

void publish_pairing_paired(const AppHandle&, const std::string&) {
  logging::warn(kBridgeTarget, "pairing phase paired has no pairing status joined yet");
}

}  // namespace palisor::companion
