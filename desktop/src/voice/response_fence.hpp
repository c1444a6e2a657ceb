// The response fence of the resident voice program: a lock with one holder at a time, served in
// the order the callers asked, whose wait ends at a deadline of the injectable clock. The holder
// alone reaches the receiving end of the child's reply queue kept inside it. Any thread.
#pragma once

#include "platform/clock/clock.hpp"
#include "core/channel.hpp"
#include "sidecar/reply_queue.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace palisor::voice {

using LineQueue = Channel<std::string>;      // lines towards the child
using ReplyLines = sidecar::ReplyQueue<std::string>;  // the child's stdout lines, bounded

class ResponseFence {
  struct Waiter {
    bool granted = false;
  };

 public:
  // The fence held; released when destroyed. Move-only.
  class Hold {
   public:
    Hold(Hold&& other) noexcept : fence_(std::exchange(other.fence_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (fence_ != nullptr) fence_->release();
    }
    // The reply queue's receiving end of the running child, or nothing.
    std::optional<ReplyLines::Receiver>& receiver() { return fence_->receiver_; }

   private:
    friend class ResponseFence;
    explicit Hold(ResponseFence* fence) : fence_(fence) {}
    ResponseFence* fence_;
  };

  // Waits in line until the fence is free or `deadline` of the clock has passed (nothing then).
  // A free fence is taken even when the deadline has already passed.
  std::optional<Hold> acquire_until(clock::Clock& clock, clock::SteadyTime deadline) {
    std::unique_lock lock(mutex_);
    if (!held_ && queue_.empty()) {
      held_ = true;
      return Hold(this);
    }
    const clock::Duration left = deadline - clock.now_steady();
    if (left <= clock::Duration::zero()) return std::nullopt;
    auto waiter = std::make_shared<Waiter>();
    queue_.push_back(waiter);
    auto fired = std::make_shared<bool>(false);
    lock.unlock();
    clock::TimerHandle timer = clock.call_after(left, [this, fired] {
      std::lock_guard inner(mutex_);
      *fired = true;
      changed_.notify_all();
    });
    lock.lock();
    changed_.wait(lock, [&] { return waiter->granted || *fired; });
    const bool granted = waiter->granted;
    if (!granted) std::erase(queue_, waiter);
    lock.unlock();
    timer.cancel();
    if (!granted) return std::nullopt;
    return Hold(this);
  }

 private:
  void release() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
      held_ = false;
      return;
    }
    queue_.front()->granted = true;  // handed over: the fence stays held
    queue_.pop_front();
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;  // waiters in the order they asked
  std::optional<ReplyLines::Receiver> receiver_;  // reached only through a Hold
};

}  // namespace palisor::voice
