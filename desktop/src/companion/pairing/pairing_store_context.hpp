// PairingStoreContext: what a handshake or pairing step of the helper's line dispatcher carries
// from its start to the credential store and back: the application, the bridge state, a fresh
// handle to the pairing record store and the pairing status revision taken when the step began
// (a phase the step publishes later is dropped when the status has moved past it). Made on the
// dispatcher's thread; the context is a value, used by that one step.
#pragma once

#include "companion/pairing_store.hpp"
#include "core/app_handle.hpp"

#include <cstdint>
#include <memory>

namespace palisor {
struct BleBridgeState;
}

namespace palisor::companion {

struct PairingStoreContext {
  AppHandle app;
  std::shared_ptr<BleBridgeState> bridge;
  std::shared_ptr<PairingRecordStore> store;
  std::uint64_t revision = 0;
};

// The context of a step that begins now: the store the bridge's pairing record lives in (the one
// set for the bridge, else a new handle to the OS credential entry) and the revision of
// snapshot_pairing_status.
PairingStoreContext new_pairing_store_context(const AppHandle& app, std::shared_ptr<BleBridgeState> bridge);

}  // namespace palisor::companion
