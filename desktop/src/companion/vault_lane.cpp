#include "companion/vault_lane.hpp"

namespace palisor::companion {

std::shared_ptr<TurnQueue> credential_vault_lane() {
  static const auto lane = TurnQueue::make();
  return lane;
}

std::shared_ptr<TurnQueue> pairing_record_lock() {
  static const auto lock = TurnQueue::make();
  return lock;
}

LaneCall store_pairing_record(const std::shared_ptr<TurnQueue>& lane, Runtime& runtime,
                              std::shared_ptr<PairingRecordStore> store, PairingRecord record,
                              std::function<void(std::expected<void, std::string>)> done) {
  return run_in_vault_lane<void>(
      lane, runtime, [store = std::move(store), record = std::move(record)] { return store->save(record); },
      std::move(done));
}

LaneCall load_pairing_record(const std::shared_ptr<TurnQueue>& lane, Runtime& runtime,
                             std::shared_ptr<PairingRecordStore> store,
                             std::function<void(std::expected<std::optional<PairingRecord>, std::string>)> done) {
  return run_in_vault_lane<std::optional<PairingRecord>>(
      lane, runtime, [store = std::move(store)] { return store->load(); }, std::move(done));
}

LaneCall delete_pairing_record(const std::shared_ptr<TurnQueue>& lane, Runtime& runtime,
                               std::shared_ptr<PairingRecordStore> store,
                               std::function<void(std::expected<void, std::string>)> done) {
  return run_in_vault_lane<void>(
      lane, runtime, [store = std::move(store)] { return store->remove(); }, std::move(done));
}

LaneCall load_companion_keys(Runtime& runtime,
                             std::function<void(std::expected<std::optional<PairingRecord>, std::string>)> done) {
  return load_pairing_record(credential_vault_lane(), runtime,
                             std::make_shared<OsPairingStore>(process_pairing_entry()), std::move(done));
}

}  // namespace palisor::companion
