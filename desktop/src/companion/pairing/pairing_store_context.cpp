/*
 * Gathers what a store step needs in one value; the status revision is read here, so later status
 * changes can be detected against it.
 */
#include "companion/pairing/pairing_store_context.hpp"

#include "companion/ble_bridge_state.hpp"
#include "companion/pairing/pairing_ceremony.hpp"
#include "companion/pairing/pairing_driver.hpp"

namespace palisor::companion {

PairingStoreContext new_pairing_store_context(const AppHandle& app, std::shared_ptr<BleBridgeState> bridge) {
  PairingStoreContext context{app, bridge, pairing_record_store(*bridge), snapshot_pairing_status(*bridge).revision};
  return context;
}

}  // namespace palisor::companion
