/*
 * Turns the vault lane's callback-style delete into a blocking call: the completion fulfils a
 * promise while the calling thread waits on its future.
 */
#include "companion/pairing/record_delete.hpp"

#include "companion/ble_bridge_state.hpp"
#include "companion/vault_lane.hpp"

#include <future>

namespace palisor::companion {

std::shared_ptr<PairingRecordStore> pairing_record_store(BleBridgeState& bridge) {
  if (bridge.session_ports.pairing_store) return bridge.session_ports.pairing_store;
  return std::make_shared<OsPairingStore>(process_pairing_entry());
}

std::expected<void, std::string> delete_session_pairing_record(const AppHandle& app, BleBridgeState& bridge) {
  using Deleted = std::expected<void, std::string>;
  // Shared with the completion, so the promise outlives this function if set_value is still
  // finishing when get returns.
  auto done = std::make_shared<std::promise<Deleted>>();
  auto waiting = done->get_future();
  (void)delete_pairing_record(credential_vault_lane(), app.runtime(), pairing_record_store(bridge),
                              [done](Deleted deleted) { done->set_value(std::move(deleted)); });
  return waiting.get();
}

}  // namespace palisor::companion
