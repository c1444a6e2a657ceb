/*
 * Turns the callback calls of the record lock and the vault lane into calls that return a value:
 * each queues its work with a callback that fulfils a promise, then blocks on the matching future.
 * Load and store take only the lane, so a caller that reads the record and then writes it holds
 * the record lock's permit across both.
 */
#include "companion/session/session_store.hpp"

#include "companion/ble_bridge_state.hpp"

#include <future>
#include <memory>

namespace palisor::companion {
namespace {

std::shared_ptr<PairingRecordStore> store_of(BleBridgeState& bridge) {
  if (bridge.session_ports.pairing_store) return bridge.session_ports.pairing_store;
  return std::make_shared<OsPairingStore>(process_pairing_entry());
}

}  // namespace

std::optional<PermitQueue::Permit> hold_pairing_record_lock() {
  // A promise cannot be copied, so the two callbacks share one through a pointer.
  auto admitted = std::make_shared<std::promise<std::optional<PermitQueue::Permit>>>();
  auto waiting = admitted->get_future();
  (void)pairing_record_lock()->acquire([admitted](PermitQueue::Permit permit) { admitted->set_value(std::move(permit)); },
                                       [admitted] { admitted->set_value(std::nullopt); });
  return waiting.get();
}

std::expected<std::optional<PairingRecord>, std::string> load_session_pairing_record(const AppHandle& app,
                                                                                     BleBridgeState& bridge) {
  using Loaded = std::expected<std::optional<PairingRecord>, std::string>;
  auto done = std::make_shared<std::promise<Loaded>>();
  auto waiting = done->get_future();
  (void)load_pairing_record(credential_vault_lane(), app.runtime(), store_of(bridge),
                            [done](Loaded loaded) { done->set_value(std::move(loaded)); });
  // Must not be reached on a blocking-pool thread, since the job that fulfils the promise runs in
  // that pool and could be queued behind it.
  return waiting.get();
}

std::expected<void, std::string> store_session_pairing_record(const AppHandle& app, BleBridgeState& bridge,
                                                              const PairingRecord& record) {
  using Stored = std::expected<void, std::string>;
  auto done = std::make_shared<std::promise<Stored>>();
  // The future is taken before the call is queued, because the callback may run on another thread
  // at once.
  auto waiting = done->get_future();
  (void)store_pairing_record(credential_vault_lane(), app.runtime(), store_of(bridge), record,
                             [done](Stored stored) { done->set_value(std::move(stored)); });
  return waiting.get();
}

}  // namespace palisor::companion
