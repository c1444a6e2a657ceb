// Where accepted phone messages go that the live-session code does not handle itself: the
// pairing ceremony's events, the bundle receiver's announcements and errors, and the reconcile
// job. Each is one function that its owner joins; until then the message is logged and dropped.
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

// pair_response (a 32-byte key), pair_commit (a 16-byte MAC) and pair_cancel, to the pairing driver.
void route_pairing_message(const AppHandle& app, BleBridgeState& bridge, const Command& message);

// bundle_available, to the bundle receiver as an announcement.
void route_bundle_available(BleBridgeState& bridge, const body::BundleAvailable& announcement);

// bundle_error, to the bundle puller as a failed member.
void route_bundle_error(BleBridgeState& bridge, const body::BundleError& failure);

// reconcile, to the reconcile job with the pairing generation at acceptance (not awaited).
void route_reconcile(const AppHandle& app, const body::Reconcile& inventory, std::uint64_t pairing_generation);

// The handshake's news for the pairing status: three hellos for another pairing (incomplete), and
// the first confirmed handshake of a new pairing (paired, with the phone's name).
void publish_pairing_incomplete(const AppHandle& app);
void publish_pairing_paired(const AppHandle& app, const std::string& device_name);

}  // namespace palisor::companion
