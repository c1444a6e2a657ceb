#include "companion/session/inbound_routes.hpp"

#include "companion/ble_bridge_state.hpp"
#include "companion/driver_supervisor.hpp"
#include "companion/pairing/pairing_driver.hpp"
#include "core/logging.hpp"

namespace palisor::companion {
namespace {

void not_joined(std::string_view kind) {
  logging::warn(kBridgeTarget, "{} from the phone has no receiver joined yet — dropped", kind);
}

}  // namespace

void route_pairing_message(const AppHandle& app, BleBridgeState&, const Command& message) {
  if (auto event = phone_pairing_event(message.body)) handle_pairing_event(app, std::move(*event));
}

void route_bundle_available(BleBridgeState&, const body::BundleAvailable&) { not_joined(body::BundleAvailable::name); }

void route_bundle_error(BleBridgeState&, const body::BundleError&) { not_joined(body::BundleError::name); }

void route_reconcile(const AppHandle&, const body::Reconcile&, std::uint64_t) { not_joined(body::Reconcile::name); }

void publish_pairing_incomplete(const AppHandle& app) {
  if (auto bridge = app.try_state<BleBridgeState>()) set_pairing_phase(app, *bridge, StatusPhase::incomplete());
}

void publish_pairing_paired(const AppHandle& app, const std::string& device_name) {
  if (auto bridge = app.try_state<BleBridgeState>()) set_pairing_phase(app, *bridge, StatusPhase::paired(device_name));
}

}  // namespace palisor::companion
