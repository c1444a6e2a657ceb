// The one first-in-first-out channel between threads: any number of senders (copies of one
// Sender), one receiver, an optional bound of items and bytes (each item weighed by its sender).
// A queue that another program feeds always has a bound, and its sender picks what happens at it:
// wait for room before taking more of that program's output (backpressure), refuse the item
// (try_send, the caller's verdict), or push out the oldest (push_out_oldest, for replies nobody
// awaits). Receiving ends in an item, closed (every sender gone and nothing left) or timed out (a
// limit of the injectable clock passed first). Any thread.
#pragma once

#include "platform/clock/clock.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace palisor {

enum class WaitKind { Item, Closed, TimedOut };

template <class T>
struct WaitOutcome {
  WaitKind kind = WaitKind::Closed;
  std::optional<T> item;  // with Item
  static WaitOutcome of(T value) { return WaitOutcome{WaitKind::Item, std::move(value)}; }
  static WaitOutcome closed() { return WaitOutcome{WaitKind::Closed, std::nullopt}; }
  static WaitOutcome timed_out() { return WaitOutcome{WaitKind::TimedOut, std::nullopt}; }
};

// The most a channel holds; the default holds without limit (for what this program queues itself).
struct ChannelBounds {
  std::size_t items = std::numeric_limits<std::size_t>::max();
  std::size_t bytes = std::numeric_limits<std::size_t>::max();
};

// What became of an item offered to a bounded channel.
enum class Delivery {
  Queued,         // queued; with push_out_oldest older items may have been pushed out (already reported)
  FirstOverflow,  // push_out_oldest queued it and pushed out older items for the first time since
                  // the receiver last discarded the queue: the one moment to warn
  Full,           // try_send: the channel holds its bound; the item is dropped
  Refused,        // the receiver is gone; the item is dropped
};

// A channel's figures right now.
struct ChannelFigures {
  std::size_t items = 0;       // queued now
  std::size_t bytes = 0;       // their weight
  std::uint64_t accepted = 0;  // items ever queued, those pushed out included
};

template <class T>
class Channel {
  struct Entry {
    T item;
    std::size_t bytes;
  };
  // pushed_out counts the items lost to push_out_oldest since the last discard.
  struct Core {
    explicit Core(ChannelBounds b) : bounds(b) {}
    const ChannelBounds bounds;
    std::mutex mutex;
    std::condition_variable changed;  // an item, the last sender gone, a time-out
    std::condition_variable room;     // an item taken, the receiver gone
    std::deque<Entry> entries;
    std::size_t bytes = 0;
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::uint64_t accepted = 0;
    std::size_t pushed_out = 0;
    bool overflow_reported = false;

    // Called with the lock held.
    bool at_bound() const { return entries.size() >= bounds.items || bytes >= bounds.bytes; }
    bool would_pass(std::size_t weight) const {
      return !entries.empty() && (entries.size() >= bounds.items || bytes + weight > bounds.bytes);
    }
    void push(T item, std::size_t weight) {
      entries.push_back(Entry{std::move(item), weight});
      bytes += weight;
      ++accepted;
      changed.notify_all();
    }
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

    // Queues the item now, past the bound too (a sender that feeds another program's output in
    // calls wait_for_room before it reads more of it); false (the item dropped) when the receiver
    // is gone. Never waits.
    bool send(T item, std::size_t weight = 1) const {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) return false;
      core_->push(std::move(item), weight);
      return true;
    }

    // Queues the item unless it would pass the bound (an empty channel takes any one item): Full
    // then, and the item is dropped. Never waits.
    Delivery try_send(T item, std::size_t weight = 1) const {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) return Delivery::Refused;
      if (core_->would_pass(weight)) return Delivery::Full;
      core_->push(std::move(item), weight);
      return Delivery::Queued;
    }

    // Queues the item, pushing out the oldest items while either bound would be passed; an item
    // heavier than the whole byte bound pushes out everything and is dropped too. Never waits.
    Delivery push_out_oldest(T item, std::size_t weight) const {
      std::deque<Entry> pushed;  // released outside the lock
      Delivery delivery = Delivery::Queued;
      {
        std::lock_guard lock(core_->mutex);
        if (!core_->receiver_alive) return Delivery::Refused;
        const bool fits = weight <= core_->bounds.bytes;
        std::size_t lost = fits ? 0 : 1;
        while (!core_->entries.empty() && (!fits || core_->would_pass(weight))) {
          core_->bytes -= core_->entries.front().bytes;
          pushed.push_back(std::move(core_->entries.front()));
          core_->entries.pop_front();
          ++lost;
        }
        if (fits) {
          core_->push(std::move(item), weight);
        } else {
          ++core_->accepted;
        }
        if (lost > 0) {
          core_->pushed_out += lost;
          if (!core_->overflow_reported) {
            core_->overflow_reported = true;
            delivery = Delivery::FirstOverflow;
          }
        }
      }
      return delivery;
    }

    // Waits while the channel holds its bound; false at once when the receiver is gone.
    bool wait_for_room() const {
      std::unique_lock lock(core_->mutex);
      core_->room.wait(lock, [&] { return !core_->receiver_alive || !core_->at_bound(); });
      return core_->receiver_alive;
    }

   private:
    friend class Channel;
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

    // Drops every queued item: the count includes the items pushed out at the bounds since the
    // last discard, and the next overflow is reported again.
    std::size_t discard_unclaimed() {
      std::deque<Entry> dropped;  // released outside the lock
      std::lock_guard lock(core_->mutex);
      const std::size_t count = core_->entries.size() + core_->pushed_out;
      dropped.swap(core_->entries);
      core_->bytes = 0;
      core_->pushed_out = 0;
      core_->overflow_reported = false;
      core_->room.notify_all();
      return count;
    }

    ChannelFigures figures() const {
      std::lock_guard lock(core_->mutex);
      return {core_->entries.size(), core_->bytes, core_->accepted};
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    // Called with the lock held and an entry queued.
    T take_front() {
      Entry entry = std::move(core_->entries.front());
      core_->entries.pop_front();
      core_->bytes -= entry.bytes;
      core_->room.notify_all();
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
      core->room.notify_all();
    }
    std::shared_ptr<Core> core_;
  };

  // A new channel with `bounds` (none by default): its first sender and its receiver.
  static std::pair<Sender, Receiver> make(ChannelBounds bounds = {}) {
    auto core = std::make_shared<Core>(bounds);
    return {Sender(core), Receiver(core)};
  }
};

}  // namespace palisor
