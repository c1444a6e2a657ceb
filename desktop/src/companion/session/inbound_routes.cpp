#include "companion/session/inbound_routes.hpp"

#include "companion/bundle_channel.hpp"
#include "companion/driver_supervisor.hpp"
#include "core/logging.hpp"

namespace palisor::companion {
namespace {

void not_joined(std::string_view kind) {
  logging::warn(kBridgeTarget, "{} from the phone has no receiver joined yet — dropped", kind);
}

}  // namespace

void route_bundle_available(BleBridgeState& bridge, const body::BundleAvailable& announcement) {
  submit_transfer_message(bridge, transfer::Announce{{announcement.token, announcement.manifest_sha256,
                                                      announcement.total_bytes, announcement.manifest_size}});
}

void route_bundle_error(BleBridgeState& bridge, const body::BundleError& failure) {
  submit_transfer_message(bridge,
                          transfer::MemberFailed{failure.token, failure.member_id, std::string(enum_name(failure.code))});
}

void route_reconcile(const AppHandle&, const body::Reconcile&, std::uint64_t) { not_joined(body::Reconcile::name); }

}  // namespace palisor::companion
