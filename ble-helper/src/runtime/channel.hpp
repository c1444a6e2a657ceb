// First-in first-out channels with many senders and one receiver, for tasks on the Asio runtime.
// A bounded channel holds at most `capacity` values and a sender that finds it full waits (in
// order) until the receiver has taken one; an unbounded channel never makes a sender wait. The
// channel is closed for the receiver once every Sender has been released and the queue is empty;
// it is closed for senders once the Receiver has been released (sends then answer false and the
// value is dropped). Handles may be used from any thread; waiting operations honour Asio
// per-operation cancellation and then finish with operation_aborted.
#pragma once

#include "runtime/completion.hpp"
#include "runtime/readiness.hpp"

#include <asio/async_result.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/error.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace palisor::ble_helper::rt {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelCore {
  using ReceiveDone = std::move_only_function<void(std::error_code, std::optional<T>)>;
  using SendDone = std::move_only_function<void(std::error_code, bool)>;
  struct BlockedSend {
    std::uint64_t id;
    T value;
    SendDone done;
  };

  explicit ChannelCore(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  const std::size_t capacity;  // 0: unbounded
  std::deque<T> queue;          // never longer than capacity when bounded
  std::size_t senders = 0;      // live Sender handles
  bool receiver_gone = false;
  std::uint64_t last_id = 0;
  std::optional<std::pair<std::uint64_t, ReceiveDone>> waiting_receive;
  std::deque<BlockedSend> blocked;  // senders waiting for room, oldest first
  WatchList watchers;

  bool full_locked() const { return capacity != 0 && queue.size() >= capacity; }

  // Takes the front value and lets the oldest blocked sender in; the caller completes `admitted`.
  T pop_locked(std::optional<SendDone>& admitted) {
    T value = std::move(queue.front());
    queue.pop_front();
    if (!blocked.empty()) {
      queue.push_back(std::move(blocked.front().value));
      admitted = std::move(blocked.front().done);
      blocked.pop_front();
    }
    return value;
  }

  template <class Handler>
  void start_receive(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    ReceiveDone done = deferred_completion<std::error_code, std::optional<T>>(std::move(handler));
    std::unique_lock lock(mutex);
    if (!queue.empty()) {
      std::optional<SendDone> admitted;
      T value = pop_locked(admitted);
      lock.unlock();
      if (admitted) (*admitted)({}, true);
      done({}, std::move(value));
      return;
    }
    if (senders == 0) {
      lock.unlock();
      done({}, std::nullopt);
      return;
    }
    const std::uint64_t id = ++last_id;
    waiting_receive.emplace(id, std::move(done));
    lock.unlock();
    if (slot.is_connected()) {
      slot.assign([weak = self_weak, id](asio::cancellation_type) {
        if (auto core = weak.lock()) core->cancel_receive(id);
      });
    }
  }

  void cancel_receive(std::uint64_t id) {
    std::unique_lock lock(mutex);
    if (!waiting_receive || waiting_receive->first != id) return;
    ReceiveDone done = std::move(waiting_receive->second);
    waiting_receive.reset();
    lock.unlock();
    done(asio::error::operation_aborted, std::nullopt);
  }

  template <class Handler>
  void start_send(T value, Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    SendDone done = deferred_completion<std::error_code, bool>(std::move(handler));
    std::unique_lock lock(mutex);
    if (receiver_gone) {
      lock.unlock();
      done({}, false);
      return;
    }
    if (!full_locked()) {
      deliver_locked(std::move(value), lock);
      done({}, true);
      return;
    }
    const std::uint64_t id = ++last_id;
    blocked.push_back(BlockedSend{id, std::move(value), std::move(done)});
    lock.unlock();
    if (slot.is_connected()) {
      slot.assign([weak = self_weak, id](asio::cancellation_type) {
        if (auto core = weak.lock()) core->cancel_send(id);
      });
    }
  }

  void cancel_send(std::uint64_t id) {
    std::unique_lock lock(mutex);
    for (auto it = blocked.begin(); it != blocked.end(); ++it) {
      if (it->id != id) continue;
      SendDone done = std::move(it->done);
      blocked.erase(it);
      lock.unlock();
      done(asio::error::operation_aborted, false);
      return;
    }
  }

  // Puts a value in (the queue has room or is unbounded); unlocks `lock`.
  void deliver_locked(T value, std::unique_lock<std::mutex>& lock) {
    if (waiting_receive) {
      ReceiveDone done = std::move(waiting_receive->second);
      waiting_receive.reset();
      lock.unlock();
      done({}, std::move(value));
      return;
    }
    queue.push_back(std::move(value));
    auto wakes = watchers.snapshot();
    lock.unlock();
    fire(wakes);
  }

  // An unbounded send, or a bounded one that finds room: never waits. False when the value was
  // dropped (receiver gone, or a bounded channel is full).
  bool try_send(T value) {
    std::unique_lock lock(mutex);
    if (receiver_gone || full_locked()) return false;
    deliver_locked(std::move(value), lock);
    return true;
  }

  std::optional<T> try_receive() {
    std::unique_lock lock(mutex);
    if (queue.empty()) return std::nullopt;
    std::optional<SendDone> admitted;
    T value = pop_locked(admitted);
    lock.unlock();
    if (admitted) (*admitted)({}, true);
    return value;
  }

  void release_sender() {
    std::unique_lock lock(mutex);
    if (--senders != 0) return;
    std::optional<ReceiveDone> done;
    if (waiting_receive) {
      done = std::move(waiting_receive->second);
      waiting_receive.reset();
    }
    auto wakes = watchers.snapshot();
    lock.unlock();
    if (done) (*done)({}, std::nullopt);
    fire(wakes);
  }

  void release_receiver() {
    std::unique_lock lock(mutex);
    receiver_gone = true;
    std::deque<BlockedSend> refused = std::move(blocked);
    blocked.clear();
    std::deque<T> dropped = std::move(queue);  // destroyed after the lock is released
    queue.clear();
    lock.unlock();
    for (auto& send : refused) send.done({}, false);
  }

  std::weak_ptr<ChannelCore> self_weak;  // set by make_channel; cancellation handlers hold it
};

}  // namespace detail

// The sending end; copies are further senders.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : core_(other.core_) { add(); }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { reset(); }

  // Releases this sending end (the channel closes once the last one is released).
  void reset() {
    if (core_) core_->release_sender();
    core_.reset();
  }
  explicit operator bool() const { return core_ != nullptr; }

  // Sends `value`, waiting while a bounded channel is full; completes with true when the value
  // is in the channel, false when the receiver has been released.
  template <class Token>
  auto async_send(T value, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, bool)>(
        [core = core_](auto handler, T v) { core->start_send(std::move(v), std::move(handler)); }, token,
        std::move(value));
  }
  // Sends without waiting: false when the value was dropped (receiver gone or channel full).
  bool try_send(T value) { return core_ && core_->try_send(std::move(value)); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { add(); }
  void add() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// The receiving end; one per channel.
template <class T>
class Receiver final : public Readiness {
 public:
  Receiver() = default;
  Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Receiver() override { reset(); }

  void reset() {
    if (core_) core_->release_receiver();
    core_.reset();
  }

  // The next value, or nothing once the channel is closed and empty.
  template <class Token>
  auto async_receive(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::optional<T>)>(
        [core = core_](auto handler) { core->start_receive(std::move(handler)); }, token);
  }
  // The next value if one is queued.
  std::optional<T> try_receive() { return core_->try_receive(); }
  // Whether every sender has been released (values may still be queued).
  bool senders_gone() const {
    std::lock_guard lock(core_->mutex);
    return core_->senders == 0;
  }
  std::size_t queued() const {
    std::lock_guard lock(core_->mutex);
    return core_->queue.size();
  }

  bool ready() const override {
    std::lock_guard lock(core_->mutex);
    return !core_->queue.empty() || core_->senders == 0;
  }
  std::uint64_t watch(std::function<void()> wake) override {
    std::lock_guard lock(core_->mutex);
    return core_->watchers.add(std::move(wake));
  }
  void unwatch(std::uint64_t id) override {
    std::lock_guard lock(core_->mutex);
    core_->watchers.remove(id);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A channel of `capacity` values; 0 makes it unbounded.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  core->self_weak = core;
  return {Sender<T>(core), Receiver<T>(core)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  return make_channel<T>(capacity == 0 ? 1 : capacity);
}
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return make_channel<T>(0);
}

}  // namespace palisor::ble_helper::rt
