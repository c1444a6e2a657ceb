// TurnQueue: the program's one queue for taking turns. One permit, given first come, first served;
// a waiter is a continuation, not a thread. A waiter's `admitted` runs at once on the caller's
// thread when the permit is free, else on the thread that gives the permit back, which hands it on
// in a loop (a line of waiters that each drop the permit at once runs at one stack depth). A
// continuation, refusal or watcher that throws is logged and the permit goes on as if it had
// returned. Each area keeps only its own policy on top: which text a refusal answers and what
// runs once a turn is let in.
//
// The program's stop reaches every queue the same way: a queue joins a runtime's stop
// (close_at_stop), and that stop closes it, so every waiter queued then and every later one is
// refused (Closed) with the text its area gives a refusal. The joins are the stop's registry: the
// runtime's std::stop_source holds one callback per joined queue, which the queue's destruction
// takes back.
//
// A blocking acquire exists for threads outside the runtime's pools only: a pool thread that
// waited could be the thread the holder's work is queued behind, so there it refuses (logged).
//
// KeyedTurnQueues: one such queue per key (an interview id), made when a key is first asked for
// and dropped when nobody holds or waits for it. Every member of both is safe from any thread.
#pragma once

#include "core/runtime.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace palisor {

inline constexpr std::string_view kTurnQueueLogTarget = "palisor_lib::turn_queue";
inline constexpr std::string_view kPoolThreadTurnWaitText =
    "a blocking wait for a turn was refused on a thread of the runtime's pools, where the turn's holder may need it";

// Why a waiter was not let in: its own or the queue's cancel, the queue's close (the program's
// stop), a line already as long as the waiter allowed, or a blocking acquire asked on a pool thread.
enum class Refusal { Cancelled, Closed, Full, PoolThread };

class KeyedTurnQueues;

class TurnQueue : public std::enable_shared_from_this<TurnQueue> {
  struct Key {};

 public:
  // The held permit; releasing or dropping it hands the permit to the oldest waiter. Move-only.
  // A permit released inside the continuation that was handed it goes on once that continuation
  // returns (the hand-on loop takes it from there).
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::move(other.owner_);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    void release() noexcept;
    // Whether this object still holds the permit.
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class TurnQueue;
    explicit Permit(std::shared_ptr<TurnQueue> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<TurnQueue> owner_;
  };

  using Admitted = std::function<void(Permit)>;
  using Refused = std::function<void(Refusal)>;

  // A queued waiter's handle; empty for a waiter let in or refused at once.
  class Ticket {
   public:
    Ticket() = default;
    // Takes the waiter out of the queue and runs its `refused` (Cancelled) on this thread, when it
    // is still queued; answers whether it was.
    bool cancel() const;

   private:
    friend class TurnQueue;
    friend class KeyedTurnQueues;
    Ticket(std::weak_ptr<TurnQueue> queue, std::uint64_t waiter) : queue_(std::move(queue)), waiter_(waiter) {}
    std::weak_ptr<TurnQueue> queue_;
    std::uint64_t waiter_ = 0;
  };

  explicit TurnQueue(Key) {}
  static std::shared_ptr<TurnQueue> make() { return std::make_shared<TurnQueue>(Key{}); }
  TurnQueue(const TurnQueue&) = delete;
  TurnQueue& operator=(const TurnQueue&) = delete;

  // Queues a waiter. `admitted` gets the permit in its turn (keep it short: hand long work to a
  // pool); `refused` (may be empty) runs instead when the waiter is cancelled or the queue closed,
  // at once on this thread when it is closed already, or (Full) when `max_waiting` wait already.
  // Neither runs under the queue's lock.
  Ticket acquire(Admitted admitted, Refused refused = {},
                 std::size_t max_waiting = std::numeric_limits<std::size_t>::max());
  // Takes the permit only when it is free and nobody is queued for it (nor the queue closed).
  std::optional<Permit> try_acquire();
  // Waits on this thread for its turn. Refuses at once, logged, on a thread of `runtime`'s pools
  // (PoolThread), and answers Cancelled or Closed when the wait is refused;
  // with `within`, Cancelled also once that much of the runtime's clock has passed before its turn.
  std::expected<Permit, Refusal> acquire_blocking(const Runtime& runtime,
                                                  std::optional<clock::Duration> within = std::nullopt);
  // Refuses every waiter queued now (Cancelled); later ones are queued as before. Answers how many.
  std::size_t cancel_waiting();
  // Refuses every waiter queued now and every later one (Closed); a held permit stays valid.
  void close();
  bool closed() const;
  // Closes the queue at `runtime`'s stop (request_stop, or the start of its shutdown) on the thread
  // that asks it, or at once on this thread when it was asked already. A second call for the same
  // runtime does nothing. Not under a lock that a refusal of this queue takes.
  void close_at_stop(const Runtime& runtime);
  // Calls `watcher` once the permit is next given back (freed or handed on), on that thread: at
  // once on this thread when nobody holds it now.
  void when_released(std::function<void()> watcher);
  // How many wait behind the holder now.
  std::size_t waiting() const;
  bool held() const;

 private:
  friend class KeyedTurnQueues;
  struct Waiter {
    std::uint64_t id;
    Admitted admitted;
    Refused refused;
  };
  enum class Enlisted { Now, Queued, Refused, Full };
  // The locked part of acquire: takes the free permit, or queues the waiter (taking its callbacks
  // and setting `id`), or refuses it.
  Enlisted enlist(Admitted& admitted, Refused& refused, std::uint64_t& id,
                  std::size_t max_waiting = std::numeric_limits<std::size_t>::max());
  // What acquire does once the lock is let go.
  Ticket enlisted(Enlisted how, std::uint64_t id, Admitted& admitted, Refused& refused);
  // Runs `first` with the permit, then each next waiter while the permit comes back inside them.
  void hand_on_from(Admitted first);
  void release() noexcept;
  void became_idle() noexcept;
  bool idle_locked() const { return !held_ && waiting_.empty(); }

  // The callback a runtime's stop holds for this queue; it closes the queue while it lives.
  struct CloseAtStop {
    std::weak_ptr<TurnQueue> queue;
    void operator()() const;
  };

  mutable std::mutex mutex_;
  bool held_ = false;
  bool closed_ = false;
  std::uint64_t next_id_ = 1;
  std::deque<Waiter> waiting_;  // oldest first
  std::vector<std::function<void()>> watchers_;
  std::function<void()> on_idle_;  // set once by KeyedTurnQueues before the queue is shared
  std::mutex stops_mutex_;  // for the two below; never held while a callback is made or runs
  std::vector<std::stop_token> stops_;  // the stops joined
  std::vector<std::unique_ptr<std::stop_callback<CloseAtStop>>> at_stops_;  // last: taken back first
};

class KeyedTurnQueues {
 public:
  KeyedTurnQueues();
  // As TurnQueue::acquire, in the queue of `key`; a key's queue is closed at the stop of the
  // runtime whose call made it (at once, when that stop was asked already).
  TurnQueue::Ticket acquire(const Runtime& runtime, const std::string& key, TurnQueue::Admitted admitted,
                            TurnQueue::Refused refused = {});
  // How many wait for `key`'s permit behind its holder now.
  std::size_t waiting(const std::string& key) const;
  // How many keys have a queue now (held or waited for).
  std::size_t size() const;

  struct Table;

 private:
  std::shared_ptr<Table> table_;
};

}  // namespace palisor
