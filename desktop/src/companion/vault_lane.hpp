// The credential-vault lane: one process-wide lane that admits one credential-store operation at a
// time, in the order they were asked for, and runs each on the runtime's blocking pool with the
// lane's permit moved into the blocking work. The permit is released as soon as the work returns
// (before its result travels back), also when the caller has stopped waiting; a caller that stops
// waiting before its turn leaves the queue and nothing of it runs. A pool thread never waits for a
// lane call: the holder's work could be queued behind that thread (the blocking forms in
// companion/pairing/record_waits refuse there and run their work on the waiting thread; commands
// answer from `done`).
//
// Every call has a deadline on the runtime's clock, kPairingRecordCallBound after it was asked for
// unless its caller gives an earlier one: a call still queued then leaves the queue and is answered
// with the keyring's silent text, and a call let in gets what is left as its store operation's
// bound, so a call queued behind one that hangs is answered by its own deadline, not after it. A
// prompt the keyring shows its person while a call runs does not count against the bound (the
// store waits for the person); the program's stop ends that wait too.
//
// The lane is a turn queue (core/turn_queue.hpp). `pairing_record_lock` is a second, separate one:
// whoever reads the pairing record and then writes or deletes it holds it across both steps, and
// takes the lane inside it. The commands whose calls wait here are listed in kKeyringCommands, the
// one place that gives them the words of the program's end.
#pragma once

#include "companion/pairing_store.hpp"
#include "core/command.hpp"
#include "core/runtime.hpp"
#include "core/turn_queue.hpp"
#include "platform/credentials/secret_service_store.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace palisor::companion {

inline constexpr std::string_view kLaneClosedText = "OS credential-vault lane closed";
inline constexpr std::string_view kLaneTaskFailedPrefix = "OS credential-vault task failed: ";

// How long a pairing-record call may take from its request to its answer, its waits for the
// record lock and the lane included: the credential store's own bound.
inline constexpr clock::Duration kPairingRecordCallBound = credentials::kKeyringCallBound;

// A pairing-record call's deadline when it is asked for now.
inline clock::SteadyTime pairing_record_deadline(const Runtime& runtime) {
  return runtime.clock().now_steady() + kPairingRecordCallBound;
}

// A store operation's limit: what is left before `deadline`, in its bound's unit (zero or less when
// nothing is), and the program's stop.
inline credentials::CallLimit lane_call_limit(const Runtime& runtime, clock::SteadyTime deadline) {
  return credentials::CallLimit(
      std::chrono::floor<std::chrono::milliseconds>(deadline - runtime.clock().now_steady()), runtime.stop_token());
}

// Queues `admitted` on `queue` until `deadline`: a waiter still queued then leaves the line and
// `refused` gets the keyring's silent text; a queue that refuses it gives kLaneClosedText. The
// deadline's timer runs on the worker pool.
TurnQueue::Ticket acquire_until(const std::shared_ptr<TurnQueue>& queue, Runtime& runtime, clock::SteadyTime deadline,
                                TurnQueue::Admitted admitted, std::function<void(std::string)> refused);

// One store operation of the lane, run with the limit it is given.
template <class T>
using LaneJob = std::function<std::expected<T, std::string>(const credentials::CallLimit&)>;

// Runs one store operation with `limit`: its own answer, or the lane's texts for an operation that
// throws or for no time left.
template <class T>
std::expected<T, std::string> run_lane_job(const LaneJob<T>& job, const credentials::CallLimit& limit) {
  if (limit.within <= std::chrono::milliseconds::zero()) {
    return std::unexpected(std::string(credentials::kKeyringSilentText));
  }
  try {
    return job(limit);
  } catch (const std::exception& failure) {
    return std::unexpected(std::string(kLaneTaskFailedPrefix) + failure.what());
  } catch (...) {
    return std::unexpected(std::string(kLaneTaskFailedPrefix) + "unknown failure");
  }
}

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

// Runs `job` on `runtime`'s blocking pool once the lane admits it, with what is left before
// `deadline` (kPairingRecordCallBound from now when none is given) as its bound, and hands `done`
// the job's own result, the keyring's silent text once the deadline has passed, "OS
// credential-vault lane closed", or "OS credential-vault task failed: " and what the job threw (or
// that the runtime refused the work). `done` runs on the blocking thread (on a worker for a call
// that leaves the queue at its deadline).
template <class T>
LaneCall run_in_vault_lane(const std::shared_ptr<TurnQueue>& lane, Runtime& runtime, LaneJob<T> job,
                           std::function<void(std::expected<T, std::string>)> done,
                           std::optional<clock::SteadyTime> deadline = std::nullopt) {
  using Result = std::expected<T, std::string>;
  const clock::SteadyTime due = deadline.value_or(pairing_record_deadline(runtime));
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  auto shared_done = std::make_shared<std::function<void(Result)>>(std::move(done));
  auto ticket = acquire_until(
      lane, runtime, due,
      [&runtime, due, job = std::move(job), shared_done, abandoned](TurnQueue::Permit permit) mutable {
        if (abandoned->load()) return;  // the caller left while its turn came: the permit goes on
        auto held = std::make_shared<TurnQueue::Permit>(std::move(permit));
        auto body = [&runtime, due, job = std::move(job), shared_done, abandoned, held] {
          Result result = run_lane_job<T>(job, lane_call_limit(runtime, due));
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
      [shared_done, abandoned](std::string refusal) {
        if (!abandoned->load()) (*shared_done)(std::unexpected(std::move(refusal)));
      });
  return LaneCall(std::move(ticket), std::move(abandoned));
}

// Every command whose calls wait on the keyring, one table: each waits through this lane (and the
// record lock before it, for a forget). A call still waiting when the program ends is answered
// kKeyringStoppedText, the words of the stop that ends its store operation, instead of "command
// {name} ended without an answer". The other waits on the keyring answer no call: the handshake,
// the pairing driver, the voice clip and the bundle receiver wait on threads of their own, the
// bridge's pin from the lane's completion, and the database key's store at the start (before any
// call) and in a restore from the recovery window, during which the program refuses to end.
inline constexpr std::array<std::string_view, 4> kKeyringCommands = {
    "companion_list_paired",
    "companion_forget",
    "companion_read_landed_bundle",
    "companion_read_landed_clip",
};

// Gives each command of kKeyringCommands in `commands` (the program's whole table) its ending
// words. A listed command that is missing, answers at once or fails with anything but a text is
// a fault of the table: std::logic_error, at start-up.
void answer_keyring_waits_at_end(std::vector<command::CommandSpec>& commands);

// The store's three operations on the lane, each with a handle of its own to the store and the
// deadline of run_in_vault_lane.
LaneCall store_pairing_record(const std::shared_ptr<TurnQueue>& lane, Runtime& runtime,
                              std::shared_ptr<PairingRecordStore> store, PairingRecord record,
                              std::function<void(std::expected<void, std::string>)> done,
                              std::optional<clock::SteadyTime> deadline = std::nullopt);
LaneCall load_pairing_record(const std::shared_ptr<TurnQueue>& lane, Runtime& runtime,
                             std::shared_ptr<PairingRecordStore> store,
                             std::function<void(std::expected<std::optional<PairingRecord>, std::string>)> done,
                             std::optional<clock::SteadyTime> deadline = std::nullopt);
LaneCall delete_pairing_record(const std::shared_ptr<TurnQueue>& lane, Runtime& runtime,
                               std::shared_ptr<PairingRecordStore> store,
                               std::function<void(std::expected<void, std::string>)> done,
                               std::optional<clock::SteadyTime> deadline = std::nullopt);

// A load of the process's record through the process's lane and entry.
LaneCall load_companion_keys(Runtime& runtime,
                             std::function<void(std::expected<std::optional<PairingRecord>, std::string>)> done);

}  // namespace palisor::companion
