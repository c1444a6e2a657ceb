// The credential-vault lane: one process-wide lane that admits one credential-store operation at a
// time, in the order they were asked for, and runs each on the runtime's blocking pool with the
// lane's permit moved into the blocking work. The permit is released as soon as the work returns
// (before its result travels back), also when the caller has stopped waiting; a caller that stops
// waiting before its turn leaves the queue and nothing of it runs. A thread of the blocking pool
// never waits for a lane call: its work could be queued behind that thread (the blocking forms in
// companion/pairing/record_waits refuse there; commands answer from `done`).
//
// The lane is a turn queue (core/turn_queue.hpp). `pairing_record_lock` is a second, separate one:
// whoever reads the pairing record and then writes or deletes it holds it across both steps, and
// takes the lane inside it.
#pragma once

#include "companion/pairing_store.hpp"
#include "core/runtime.hpp"
#include "core/turn_queue.hpp"

#include <atomic>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace palisor::companion {

inline constexpr std::string_view kLaneClosedText = "OS credential-vault lane closed";
inline constexpr std::string_view kLaneTaskFailedPrefix = "OS credential-vault task failed: ";

// The process's lane (made on first use, never closed by the program) and the record lock.
std::shared_ptr<TurnQueue> credential_vault_lane();
std::shared_ptr<TurnQueue> pairing_record_lock();

// A lane call's handle: abandon() before its turn drops the call; after, the job still runs to its
// end and its result is dropped. `done` may still be running while abandon() is called, so it owns
// what it touches.
class LaneCall {
 public:
  LaneCall() = default;
  LaneCall(TurnQueue::Ticket ticket, std::shared_ptr<std::atomic<bool>> abandoned)
      : ticket_(std::move(ticket)), abandoned_(std::move(abandoned)) {}
  void abandon() const {
    if (abandoned_) abandoned_->store(true);
    (void)ticket_.cancel();
  }

 private:
  TurnQueue::Ticket ticket_;
  std::shared_ptr<std::atomic<bool>> abandoned_;
};

// Runs `job` on `runtime`'s blocking pool once the lane admits it and hands `done` the job's own
// result, "OS credential-vault lane closed", or "OS credential-vault task failed: " and what the
// job threw (or that the runtime refused the work). `done` runs on the blocking thread.
template <class T>
LaneCall run_in_vault_lane(const std::shared_ptr<TurnQueue>& lane, Runtime& runtime,
                           std::function<std::expected<T, std::string>()> job,
                           std::function<void(std::expected<T, std::string>)> done) {
  using Result = std::expected<T, std::string>;
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  auto shared_done = std::make_shared<std::function<void(Result)>>(std::move(done));
  auto ticket = lane->acquire(
      [&runtime, job = std::move(job), shared_done, abandoned](TurnQueue::Permit permit) mutable {
        if (abandoned->load()) return;  // the caller left while its turn came: the permit goes on
        auto held = std::make_shared<TurnQueue::Permit>(std::move(permit));
        auto body = [job = std::move(job), shared_done, abandoned, held] {
          Result result = std::unexpected(std::string());
          try {
            result = job();
          } catch (const std::exception& failure) {
            result = std::unexpected(std::string(kLaneTaskFailedPrefix) + failure.what());
          } catch (...) {
            result = std::unexpected(std::string(kLaneTaskFailedPrefix) + "unknown failure");
          }
          held->release();
          if (!abandoned->load()) (*shared_done)(std::move(result));
        };
        if (!runtime.spawn_blocking(body)) {
          held->release();
          if (!abandoned->load()) {
            (*shared_done)(std::unexpected(std::string(kLaneTaskFailedPrefix) + "the runtime is shutting down"));
          }
        }
      },
      [shared_done, abandoned](Refusal) {
        if (!abandoned->load()) (*shared_done)(std::unexpected(std::string(kLaneClosedText)));
      });
  return LaneCall(std::move(ticket), std::move(abandoned));
}

// The store's three operations on the lane, each with a handle of its own to the store.
LaneCall store_pairing_record(const std::shared_ptr<TurnQueue>& lane, Runtime& runtime,
                              std::shared_ptr<PairingRecordStore> store, PairingRecord record,
                              std::function<void(std::expected<void, std::string>)> done);
LaneCall load_pairing_record(const std::shared_ptr<TurnQueue>& lane, Runtime& runtime,
                             std::shared_ptr<PairingRecordStore> store,
                             std::function<void(std::expected<std::optional<PairingRecord>, std::string>)> done);
LaneCall delete_pairing_record(const std::shared_ptr<TurnQueue>& lane, Runtime& runtime,
                               std::shared_ptr<PairingRecordStore> store,
                               std::function<void(std::expected<void, std::string>)> done);

// A load of the process's record through the process's lane and entry.
LaneCall load_companion_keys(Runtime& runtime,
                             std::function<void(std::expected<std::optional<PairingRecord>, std::string>)> done);

}  // namespace palisor::companion
