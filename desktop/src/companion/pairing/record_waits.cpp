#include "companion/pairing/record_waits.hpp"

#include "companion/driver_supervisor.hpp"
#include "core/logging.hpp"

namespace palisor::companion {
namespace {

// The texts of a refused wait: a pool thread's (the core's refusal, logged again under the
// bridge's target), else the lane's closed one.
std::string refusal_text(Refusal why) {
  if (why == Refusal::PoolThread) {
    logging::error(kBridgeTarget, "{}", kBlockingPoolWaitText);
    return std::string(kBlockingPoolWaitText);
  }
  return std::string(kLaneClosedText);
}

// Takes `queue`'s turn on this thread within `within` on the runtime's clock; a turn not given by
// then is the keyring's silent text (its holder still waits on the keyring).
std::expected<TurnQueue::Permit, std::string> take_turn(Runtime& runtime, TurnQueue& queue, clock::Duration within) {
  auto permit = queue.acquire_blocking(runtime, within);
  if (permit) return std::move(*permit);
  if (permit.error() == Refusal::Cancelled) return std::unexpected(std::string(credentials::kKeyringSilentText));
  return std::unexpected(refusal_text(permit.error()));
}

// Takes the lane's turn on this thread by the call's deadline and runs the store operation here
// with what is left of it.
template <class T>
std::expected<T, std::string> wait_lane(Runtime& runtime, const LaneJob<T>& job) {
  const clock::SteadyTime deadline = pairing_record_deadline(runtime);
  auto permit = take_turn(runtime, *credential_vault_lane(), kPairingRecordCallBound);
  if (!permit) return std::unexpected(std::move(permit.error()));
  return run_lane_job<T>(job, lane_call_limit(runtime, deadline));
}

}  // namespace

std::expected<TurnQueue::Permit, std::string> wait_for_record_lock(Runtime& runtime) {
  return take_turn(runtime, *pairing_record_lock(), kRecordLockBound);
}

std::expected<void, std::string> wait_store_record(Runtime& runtime, std::shared_ptr<PairingRecordStore> store,
                                                   PairingRecord record) {
  return wait_lane<void>(runtime, [&](const credentials::CallLimit& limit) { return store->save(record, limit); });
}

std::expected<std::optional<PairingRecord>, std::string> wait_load_record(Runtime& runtime,
                                                                          std::shared_ptr<PairingRecordStore> store) {
  return wait_lane<std::optional<PairingRecord>>(
      runtime, [&](const credentials::CallLimit& limit) { return store->load(limit); });
}

}  // namespace palisor::companion
