#include "companion/session/inbound_routes.hpp"

#include "companion/driver_supervisor.hpp"
#include "core/logging.hpp"

namespace palisor::companion {
namespace {

void not_joined(std::string_view kind) {
  logging::warn(kBridgeTarget, "{} from the phone has no receiver joined yet — dropped", kind);
}

}  // namespace

void route_bundle_available(BleBridgeState&, const body::BundleAvailable&) { not_joined(body::BundleAvailable::name); }

void route_bundle_error(BleBridgeState&, const body::BundleError&) { not_joined(body::BundleError::name); }

void route_reconcile(const AppHandle&, const body::Reconcile&, std::uint64_t) { not_joined(body::Reconcile::name); }

}  // namespace palisor::companion
