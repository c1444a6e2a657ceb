// An unbounded first-in-first-out channel between tasks: any number of senders (copies of one
// Sender), one receiver. Sending never waits and never drops or reorders; it fails once the
// receiver is gone. Receiving ends in one of three outcomes: an item, closed (every sender gone
// and nothing left) or timed out (a limit of the injectable clock passed first). Any thread.
// Meant for queues this program fills itself (lines towards a child, hand-overs between its own
// tasks); the replies of the inference and voice programs go through the bounded ReplyQueue
// (reply_queue.hpp).
#pragma once

#include "platform/clock/clock.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace palisor::sidecar {

enum class WaitKind { Item, Closed, TimedOut };

template <class T>
struct WaitOutcome {
  WaitKind kind = WaitKind::Closed;
  std::optional<T> item;  // with Item
  static WaitOutcome of(T value) { return WaitOutcome{WaitKind::Item, std::move(value)}; }
  static WaitOutcome closed() { return WaitOutcome{WaitKind::Closed, std::nullopt}; }
  static WaitOutcome timed_out() { return WaitOutcome{WaitKind::TimedOut, std::nullopt}; }
};

template <class T>
class Channel {
  struct Core {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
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
    // Queues the item; false (the item dropped) when the receiver is gone.
    bool send(T item) const {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) return false;
      core_->items.push_back(std::move(item));
      core_->changed.notify_all();
      return true;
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
      core_->changed.wait(lock, [&] { return !core_->items.empty() || core_->senders == 0 || *fired; });
      WaitOutcome<T> outcome;
      if (!core_->items.empty()) {
        outcome = WaitOutcome<T>::of(std::move(core_->items.front()));
        core_->items.pop_front();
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
      if (core_->items.empty()) return std::nullopt;
      std::optional<T> item(std::move(core_->items.front()));
      core_->items.pop_front();
      return item;
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    void release() {
      if (!core_) return;
      std::shared_ptr<Core> core = std::move(core_);
      std::deque<T> dropped;
      std::lock_guard lock(core->mutex);
      core->receiver_alive = false;
      dropped.swap(core->items);
    }
    std::shared_ptr<Core> core_;
  };

  // A new channel: its first sender and its receiver.
  static std::pair<Sender, Receiver> make() {
    auto core = std::make_shared<Core>();
    return {Sender(core), Receiver(core)};
  }
};

}  // namespace palisor::sidecar
