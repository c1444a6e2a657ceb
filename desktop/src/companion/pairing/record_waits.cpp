#include "companion/pairing/record_waits.hpp"

#include <future>

namespace palisor::companion {
namespace {

// Starts a lane call with a completion that fills the promise, then waits for it.
template <class T, class Start>
std::expected<T, std::string> wait_lane(Start start) {
  std::promise<std::expected<T, std::string>> answered;
  auto future = answered.get_future();
  (void)start([&answered](std::expected<T, std::string> result) { answered.set_value(std::move(result)); });
  return future.get();
}

}  // namespace

std::optional<PermitQueue::Permit> wait_for_record_lock() {
  std::promise<std::optional<PermitQueue::Permit>> admitted;
  auto future = admitted.get_future();
  pairing_record_lock()->acquire([&admitted](PermitQueue::Permit permit) { admitted.set_value(std::move(permit)); },
                                 [&admitted] { admitted.set_value(std::nullopt); });
  return future.get();
}

std::expected<void, std::string> wait_store_record(Runtime& runtime, std::shared_ptr<PairingRecordStore> store,
                                                   PairingRecord record) {
  return wait_lane<void>([&](auto done) {
    return store_pairing_record(credential_vault_lane(), runtime, std::move(store), std::move(record), std::move(done));
  });
}

std::expected<std::optional<PairingRecord>, std::string> wait_load_record(Runtime& runtime,
                                                                          std::shared_ptr<PairingRecordStore> store) {
  return wait_lane<std::optional<PairingRecord>>(
      [&](auto done) { return load_pairing_record(credential_vault_lane(), runtime, std::move(store), std::move(done)); });
}

std::expected<void, std::string> wait_delete_record(Runtime& runtime, std::shared_ptr<PairingRecordStore> store) {
  return wait_lane<void>(
      [&](auto done) { return delete_pairing_record(credential_vault_lane(), runtime, std::move(store), std::move(done)); });
}

}  // namespace palisor::companion
