// The bounded queue of one child program's replies: from the child's stdout reader (any number of
// copies of one Sender) to the one request that waits for them (the Receiver). It holds at most
// kReplyQueueItems items and kReplyQueueBytes bytes, each item weighed by its sender (the bytes of
// the line it came from); an item that would pass either bound pushes out the oldest, so a child
// that floods its output while nobody reads costs bounded memory. Sending never waits and fails
// only once the receiver is gone. Receiving ends in an item, closed (every sender gone and
// nothing left) or timed out (a limit of the injectable clock passed first). Any thread.
#pragma once

#include "platform/clock/clock.hpp"
#include "sidecar/channel.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace palisor::sidecar {

inline constexpr std::size_t kReplyQueueItems = 64;
inline constexpr std::size_t kReplyQueueBytes = 64u * 1024 * 1024;

// What became of one sent item.
enum class Delivery {
  Queued,         // queued; older items may have been pushed out (already reported)
  FirstOverflow,  // queued, and older items pushed out for the first time since the receiver last
                  // discarded the queue: the one moment to warn
  Refused,        // the receiver is gone; the item is dropped
};

// A queue's figures right now.
struct ReplyQueueFigures {
  std::size_t items = 0;       // queued now
  std::size_t bytes = 0;       // their weight
  std::uint64_t accepted = 0;  // items ever queued, those pushed out included
};

template <class T>
class ReplyQueue {
  struct Entry {
    T item;
    std::size_t bytes;
  };
  // Invariant: entries.size() <= kReplyQueueItems and bytes (the sum of their weights) <=
  // kReplyQueueBytes; pushed_out counts the items lost to the bounds since the last discard.
  struct Core {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Entry> entries;
    std::size_t bytes = 0;
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::uint64_t accepted = 0;
    std::size_t pushed_out = 0;
    bool overflow_reported = false;
  };

 public:
  class Sender {
   public:
    Sender(const Sender& other) : core_(other.core_) { attach(); }
    Sender& operator=(const Sender&) = delete;
    Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        detach();
        core_ = std::move(other.core_);
      }
      return *this;
    }
    ~Sender() { detach(); }

    // Queues the item weighing `bytes`, pushing out the oldest items while either bound would be
    // passed; an item heavier than the whole byte bound pushes out everything and is dropped too.
    Delivery send(T item, std::size_t bytes) const {
      std::deque<Entry> pushed;  // released outside the lock
      Delivery delivery = Delivery::Queued;
      {
        std::lock_guard lock(core_->mutex);
        if (!core_->receiver_alive) return Delivery::Refused;
        ++core_->accepted;
        const bool fits = bytes <= kReplyQueueBytes;
        std::size_t lost = fits ? 0 : 1;
        while (!core_->entries.empty() && (!fits || core_->entries.size() >= kReplyQueueItems ||
                                           core_->bytes + bytes > kReplyQueueBytes)) {
          core_->bytes -= core_->entries.front().bytes;
          pushed.push_back(std::move(core_->entries.front()));
          core_->entries.pop_front();
          ++lost;
        }
        if (fits) {
          core_->entries.push_back(Entry{std::move(item), bytes});
          core_->bytes += bytes;
        }
        if (lost > 0) {
          core_->pushed_out += lost;
          if (!core_->overflow_reported) {
            core_->overflow_reported = true;
            delivery = Delivery::FirstOverflow;
          }
        }
        core_->changed.notify_all();
      }
      return delivery;
    }

   private:
    friend class ReplyQueue;
    explicit Sender(std::shared_ptr<Core> core) : core_(std::move(core)) { attach(); }
    void attach() {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
    void detach() {
      if (!core_) return;
      std::shared_ptr<Core> core = std::move(core_);
      std::lock_guard lock(core->mutex);
      if (--core->senders == 0) core->changed.notify_all();
    }
    std::shared_ptr<Core> core_;
  };

  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
      release();
      core_ = std::move(other.core_);
      return *this;
    }
    Receiver(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The next item, closed, or timed out after `limit` of the clock's time (no limit: no
    // time-out). An item queued when the limit passes still counts; a later one stays queued.
    WaitOutcome<T> recv(clock::Clock& clock, std::optional<clock::Duration> limit) {
      auto fired = std::make_shared<bool>(false);
      clock::TimerHandle timer;
      if (limit) {
        timer = clock.call_after(*limit, [core = core_, fired] {
          std::lock_guard lock(core->mutex);
          *fired = true;
          core->changed.notify_all();
        });
      }
      std::unique_lock lock(core_->mutex);
      core_->changed.wait(lock, [&] { return !core_->entries.empty() || core_->senders == 0 || *fired; });
      WaitOutcome<T> outcome;
      if (!core_->entries.empty()) {
        outcome = WaitOutcome<T>::of(take_front());
      } else if (core_->senders == 0) {
        outcome = WaitOutcome<T>::closed();
      } else {
        outcome = WaitOutcome<T>::timed_out();
      }
      lock.unlock();
      timer.cancel();
      return outcome;
    }

    // The next item already queued, without waiting.
    std::optional<T> try_recv() {
      std::lock_guard lock(core_->mutex);
      if (core_->entries.empty()) return std::nullopt;
      return take_front();
    }

    // Drops every queued item before a new request is written: none of them can answer it. The
    // count includes the items pushed out at the bounds since the last discard; the next overflow
    // is reported again.
    std::size_t discard_unclaimed() {
      std::deque<Entry> dropped;  // released outside the lock
      std::lock_guard lock(core_->mutex);
      const std::size_t count = core_->entries.size() + core_->pushed_out;
      dropped.swap(core_->entries);
      core_->bytes = 0;
      core_->pushed_out = 0;
      core_->overflow_reported = false;
      return count;
    }

    ReplyQueueFigures figures() const {
      std::lock_guard lock(core_->mutex);
      return {core_->entries.size(), core_->bytes, core_->accepted};
    }

   private:
    friend class ReplyQueue;
    explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    // Called with the lock held and an entry queued.
    T take_front() {
      Entry entry = std::move(core_->entries.front());
      core_->entries.pop_front();
      core_->bytes -= entry.bytes;
      return std::move(entry.item);
    }
    void release() {
      if (!core_) return;
      std::shared_ptr<Core> core = std::move(core_);
      std::deque<Entry> dropped;
      std::lock_guard lock(core->mutex);
      core->receiver_alive = false;
      dropped.swap(core->entries);
      core->bytes = 0;
    }
    std::shared_ptr<Core> core_;
  };

  // A new queue: its first sender and its receiver.
  static std::pair<Sender, Receiver> make() {
    auto core = std::make_shared<Core>();
    return {Sender(core), Receiver(core)};
  }
};

// The next reply of a child's reply queue; the caller holds the receiver alone while it waits.
template <class T>
WaitOutcome<T> recv_reply(typename ReplyQueue<T>::Receiver& receiver, clock::Clock& clock,
                          std::optional<clock::Duration> limit) {
  return receiver.recv(clock, limit);
}

}  // namespace palisor::sidecar
