// Where accepted phone messages go that the live-session code does not handle itself: the bundle
// receiver's announcements and errors, and the reconcile job. Each is one function that its owner joins; until then the message is logged and dropped.
// Called on the helper's stdout reader, one message at a time.
#pragma once

#include "companion/protocol/command.hpp"
#include "core/app_handle.hpp"

#include <cstdint>
#include <string>

namespace palisor {
struct BleBridgeState;
}

namespace palisor::companion {

// bundle_available, to the bundle receiver as an announcement.
void route_bundle_available(BleBridgeState& bridge, const body::BundleAvailable& announcement);

// bundle_error, to the bundle puller as a failed member.
void route_bundle_error(BleBridgeState& bridge, const body::BundleError& failure);

// reconcile, to the reconcile job with the pairing generation at acceptance (not awaited).
void route_reconcile(const AppHandle& app, const body::Reconcile& inventory, std::uint64_t pairing_generation);

}  // namespace palisor::companion
