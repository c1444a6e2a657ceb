// An asynchronous operation of the BlueZ platform: completed once from a D-Bus reply (or from the
// object cache) on the bus thread; cancel() ends it at once and runs the operation's own cancel
// step (dropping the pending reply, and for a ceremony asking BlueZ to stop).
#pragma once

#include "platform/platform.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace palisor::ble_helper::ble::bluez {

// The error an operation answers once cancelled.
inline PlatformError cancelled_error() { return PlatformError{125, "operation cancelled"}; }

template <class T>
class BusOp final : public AsyncOp<T> {
 public:
  static std::shared_ptr<BusOp> make() { return std::make_shared<BusOp>(); }

  // Ends the operation; later ends are ignored. An error ends it in status Error.
  void complete(Result<T> value) {
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex_);
      if (status_ != AsyncStatus::Started) return;
      status_ = value ? AsyncStatus::Completed : AsyncStatus::Error;
      value_ = std::move(value);
      handler = std::exchange(handler_, nullptr);
      on_cancel_ = nullptr;
    }
    if (handler) handler();
  }
  // What cancel() does besides ending the operation (runs once, outside the lock).
  void set_on_cancel(std::function<void()> step) {
    std::lock_guard lock(mutex_);
    if (status_ == AsyncStatus::Started) on_cancel_ = std::move(step);
  }
  bool started() const {
    std::lock_guard lock(mutex_);
    return status_ == AsyncStatus::Started;
  }

  Result<AsyncStatus> status() override {
    std::lock_guard lock(mutex_);
    return status_;
  }
  Result<T> results() override {
    std::lock_guard lock(mutex_);
    if (status_ == AsyncStatus::Started) return std::unexpected(PlatformError{16, "operation still running"});
    if (status_ == AsyncStatus::Canceled) return std::unexpected(cancelled_error());
    if constexpr (requires(const T& v) { v == nullptr; }) {
      if (*value_ && **value_ == nullptr) return std::unexpected(no_result_object());
    }
    return *value_;
  }
  Result<void> on_completed(std::function<void()> handler) override {
    {
      std::lock_guard lock(mutex_);
      if (status_ == AsyncStatus::Started) {
        handler_ = std::move(handler);
        return {};
      }
    }
    handler();
    return {};
  }
  Result<void> cancel() override {
    std::function<void()> handler;
    std::function<void()> step;
    {
      std::lock_guard lock(mutex_);
      if (status_ != AsyncStatus::Started) return {};
      status_ = AsyncStatus::Canceled;
      handler = std::exchange(handler_, nullptr);
      step = std::exchange(on_cancel_, nullptr);
    }
    if (step) step();
    if (handler) handler();
    return {};
  }

 private:
  mutable std::mutex mutex_;
  AsyncStatus status_ = AsyncStatus::Started;
  std::optional<Result<T>> value_;
  std::function<void()> handler_;
  std::function<void()> on_cancel_;
};

template <class T>
std::shared_ptr<BusOp<T>> completed_op(Result<T> value) {
  auto op = BusOp<T>::make();
  op->complete(std::move(value));
  return op;
}

}  // namespace palisor::ble_helper::ble::bluez
