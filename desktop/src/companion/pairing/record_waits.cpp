#include "companion/pairing/record_waits.hpp"

#include "companion/driver_supervisor.hpp"
#include "core/logging.hpp"

#include <future>

namespace palisor::companion {
namespace {

// Whether a wait on this thread could wait for its own pool's queue; logs the refusal.
bool refused_here(const Runtime& runtime) {
  if (!runtime.on_pool(Pool::Blocking)) return false;
  logging::error(kBridgeTarget, "{}", kBlockingPoolWaitText);
  return true;
}

// Starts a lane call with a completion that fills the promise, then waits for it.
template <class T, class Start>
std::expected<T, std::string> wait_lane(const Runtime& runtime, Start start) {
  if (refused_here(runtime)) return std::unexpected(std::string(kBlockingPoolWaitText));
  std::promise<std::expected<T, std::string>> answered;
  auto future = answered.get_future();
  (void)start([&answered](std::expected<T, std::string> result) { answered.set_value(std::move(result)); });
  return future.get();
}

}  // namespace

std::expected<TurnQueue::Permit, std::string> wait_for_record_lock(Runtime& runtime) {
  if (refused_here(runtime)) return std::unexpected(std::string(kBlockingPoolWaitText));
  std::promise<std::expected<TurnQueue::Permit, std::string>> admitted;
  auto future = admitted.get_future();
  pairing_record_lock()->acquire([&admitted](TurnQueue::Permit permit) { admitted.set_value(std::move(permit)); },
                                 [&admitted](Refusal) { admitted.set_value(std::unexpected(std::string(kLaneClosedText))); });
  return future.get();
}

std::expected<void, std::string> wait_store_record(Runtime& runtime, std::shared_ptr<PairingRecordStore> store,
                                                   PairingRecord record) {
  return wait_lane<void>(runtime, [&](auto done) {
    return store_pairing_record(credential_vault_lane(), runtime, std::move(store), std::move(record), std::move(done));
  });
}

std::expected<std::optional<PairingRecord>, std::string> wait_load_record(Runtime& runtime,
                                                                          std::shared_ptr<PairingRecordStore> store) {
  return wait_lane<std::optional<PairingRecord>>(runtime, [&](auto done) {
    return load_pairing_record(credential_vault_lane(), runtime, std::move(store), std::move(done));
  });
}

}  // namespace palisor::companion
