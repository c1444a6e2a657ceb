// The credential-vault lane: one process-wide lane that admits one credential-store operation at a
// time, in the order they were asked for, and runs each on the runtime's blocking pool with the
// lane's permit moved into the blocking work. The permit is released as soon as the work returns
// (before its result travels back), also when the caller has stopped waiting; a caller that stops
// waiting before its turn leaves the queue and nothing of it runs. A thread of the blocking pool
// never waits for a lane call: its work could be queued behind that thread (the blocking forms in
// companion/pairing/record_waits refuse there; commands answer from `done`).
//
// `pairing_record_lock` is a second, separate one-permit queue: whoever reads the pairing record and
// then writes or deletes it holds it across both steps, and takes the lane inside it.
#pragma once

#include "companion/pairing_store.hpp"
#include "core/runtime.hpp"

#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace palisor::companion {

inline constexpr std::string_view kLaneClosedText = "OS credential-vault lane closed";
inline constexpr std::string_view kLaneTaskFailedPrefix = "OS credential-vault task failed: ";

// A one-permit queue: waiters are admitted one at a time in the order they asked.
class PermitQueue : public std::enable_shared_from_this<PermitQueue> {
 public:
  // Held by the admitted waiter; releasing it (or dropping it) admits the next waiter.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<PermitQueue> owner) : owner_(std::move(owner)) {}
    Permit(Permit&& other) noexcept : owner_(std::move(other.owner_)) {}
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    void release();

   private:
    std::shared_ptr<PermitQueue> owner_;
  };

  struct Waiter;
  // A waiter's handle; abandon() takes a waiter that is still queued out of the queue.
  class Ticket {
   public:
    Ticket() = default;
    explicit Ticket(std::weak_ptr<Waiter> waiter, std::weak_ptr<PermitQueue> queue)
        : waiter_(std::move(waiter)), queue_(std::move(queue)) {}
    void abandon() const;

   private:
    std::weak_ptr<Waiter> waiter_;
    std::weak_ptr<PermitQueue> queue_;
  };

  // `admitted` gets the permit once it is this waiter's turn (at once, on this thread, when the
  // permit is free; else on the thread that releases it). `refused` runs instead when the queue is
  // or becomes closed. Neither runs under the queue's lock.
  Ticket acquire(std::function<void(Permit)> admitted, std::function<void()> refused);
  // Refuses every waiter still queued and every later one; a held permit stays valid.
  void close();
  // How many waiters are queued behind the holder now.
  std::size_t waiting();

 private:
  void release();
  void leave(const std::shared_ptr<Waiter>& waiter);

  std::mutex mutex_;
  bool held_ = false;
  bool closed_ = false;
  std::deque<std::shared_ptr<Waiter>> waiting_;
};

// The process's lane (made on first use, never closed by the program) and the record lock.
std::shared_ptr<PermitQueue> credential_vault_lane();
std::shared_ptr<PermitQueue> pairing_record_lock();

// A lane call's handle: abandon() before its turn drops the call; after, the job still runs to its
// end and its result is dropped. `done` may still be running while abandon() is called, so it owns
// what it touches.
class LaneCall {
 public:
  LaneCall() = default;
  LaneCall(PermitQueue::Ticket ticket, std::shared_ptr<std::atomic<bool>> abandoned)
      : ticket_(std::move(ticket)), abandoned_(std::move(abandoned)) {}
  void abandon() const {
    if (abandoned_) abandoned_->store(true);
    ticket_.abandon();
  }

 private:
  PermitQueue::Ticket ticket_;
  std::shared_ptr<std::atomic<bool>> abandoned_;
};

// Runs `job` on `runtime`'s blocking pool once the lane admits it and hands `done` the job's own
// result, "OS credential-vault lane closed", or "OS credential-vault task failed: " and what the
// job threw (or that the runtime refused the work). `done` runs on the blocking thread.
template <class T>
LaneCall run_in_vault_lane(const std::shared_ptr<PermitQueue>& lane, Runtime& runtime,
                           std::function<std::expected<T, std::string>()> job,
                           std::function<void(std::expected<T, std::string>)> done) {
  using Result = std::expected<T, std::string>;
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  auto shared_done = std::make_shared<std::function<void(Result)>>(std::move(done));
  auto ticket = lane->acquire(
      [&runtime, job = std::move(job), shared_done, abandoned](PermitQueue::Permit permit) mutable {
        if (abandoned->load()) return;  // the caller left while its turn came: the permit goes on
        auto held = std::make_shared<PermitQueue::Permit>(std::move(permit));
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
      [shared_done, abandoned] {
        if (!abandoned->load()) (*shared_done)(std::unexpected(std::string(kLaneClosedText)));
      });
  return LaneCall(std::move(ticket), std::move(abandoned));
}

// The store's three operations on the lane, each with a handle of its own to the store.
LaneCall store_pairing_record(const std::shared_ptr<PermitQueue>& lane, Runtime& runtime,
                              std::shared_ptr<PairingRecordStore> store, PairingRecord record,
                              std::function<void(std::expected<void, std::string>)> done);
LaneCall load_pairing_record(const std::shared_ptr<PermitQueue>& lane, Runtime& runtime,
                             std::shared_ptr<PairingRecordStore> store,
                             std::function<void(std::expected<std::optional<PairingRecord>, std::string>)> done);
LaneCall delete_pairing_record(const std::shared_ptr<PermitQueue>& lane, Runtime& runtime,
                               std::shared_ptr<PairingRecordStore> store,
                               std::function<void(std::expected<void, std::string>)> done);

// A load of the process's record through the process's lane and entry.
LaneCall load_companion_keys(Runtime& runtime,
                             std::function<void(std::expected<std::optional<PairingRecord>, std::string>)> done);

}  // namespace palisor::companion
