// The phone's notifications on their way to the session loop: bounded queues that the
// platform's handlers fill without ever waiting (a full queue drops the item and records the
// overflow under the handler's epoch), the batch the loop takes on each pass, and the link's two
// signals (connection status changed, services changed) with their check. Handlers: any thread;
// the receiving side: the link's task.
#pragma once

#include "engine/expectation.hpp"
#include "platform/await_bounded.hpp"
#include "platform/platform.hpp"
#include "runtime/notifier.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace palisor::ble_helper::link {

inline constexpr std::size_t kCmdOutCapacity = 32;
inline constexpr std::size_t kDataOutCapacity = 1024;

// One notification: its bytes, or the text of the failure to read them, and the epoch of the
// handler registration that queued it.
struct NotificationItem {
  std::variant<std::vector<std::uint8_t>, std::string> value;
  std::uint64_t epoch = 0;
};

class NotificationQueue {
 public:
  // `flagged`: the cmd_out form, whose epochs start at 0, records an overflow with a flag too.
  // `wake` is notified for each queued item (the link's wake-up, so one wait sees every source).
  NotificationQueue(std::size_t capacity, bool flagged, rt::Notifier wake = {})
      : capacity_(capacity), flagged_(flagged), wake_(std::move(wake)) {}

  // The handler's side: queues the item and wakes the receiver, drops it on a closed queue, and
  // on a full one drops it and records the overflow (the epoch only rises).
  void offer(NotificationItem item);
  // The receiver's side.
  std::optional<NotificationItem> try_take();
  bool empty();
  void close();  // the receiver is gone: later items are dropped
  // The overflow recorded since the last call, if any (read and reset).
  std::optional<std::uint64_t> take_overflow();
  const rt::Notifier& wake() const { return wake_; }

 private:
  std::mutex mutex_;
  std::deque<NotificationItem> items_;
  std::size_t capacity_;
  bool flagged_;
  bool closed_ = false;
  std::atomic<std::uint64_t> overflow_epoch_{0};
  std::atomic<bool> overflow_flag_{false};
  rt::Notifier wake_;
};

// What the session loop holds between passes.
struct PendingInputs {
  std::optional<engine::TransferExpectation> expectation;
  std::optional<NotificationItem> cmd_out;
  std::optional<NotificationItem> data_out;
};

// The inputs of one pass: the new expectation first (if any), then at most 32 cmd_out items in
// arrival order, and at most one data_out item.
struct SessionInputBatch {
  std::optional<engine::TransferExpectation> expectation;
  std::vector<NotificationItem> cmd_out;
  std::optional<NotificationItem> data_out;
};

// Takes the pass's batch; an overflow of the current epoch fails with "cmd_out notification queue
// overflow" or "data_out notification queue overflow" (a record of an older epoch is discarded).
std::expected<SessionInputBatch, std::string> collect_session_inputs(NotificationQueue& cmd_out, std::uint64_t cmd_out_epoch,
                                                                     NotificationQueue& data_out, std::uint64_t data_epoch,
                                                                     PendingInputs& pending);

// A ValueChanged registration: the characteristic and its token.
struct HandlerRegistration {
  ble::CharacteristicPtr characteristic;
  std::uint64_t token = 0;
};

// Removes a recorded registration; on failure it stays recorded.
std::expected<void, std::string> remove_value_handler(std::optional<HandlerRegistration>& handler);

// Registers the cmd_out handler (stamping `epoch`) after removing an earlier registration; the
// removal's failure keeps the earlier one recorded; no cmd_out is "cmd_out characteristic not
// available".
std::expected<void, std::string> register_cmd_out_handler(std::optional<HandlerRegistration>& handler,
                                                         const ble::CharacteristicPtr& cmd_out,
                                                         std::shared_ptr<NotificationQueue> queue, std::uint64_t epoch);
// The same for data_out; answers whether a handler was registered (none without data_out).
std::expected<bool, std::string> register_data_out_handler(std::optional<HandlerRegistration>& handler,
                                                           const ble::CharacteristicPtr& data_out,
                                                           std::shared_ptr<NotificationQueue> queue, std::uint64_t epoch);

struct LinkSignals {
  rt::Notifier wake;
  std::atomic<bool> connection_status_changed{false};
  std::atomic<bool> services_changed{false};
  // The platform's handlers.
  void on_services_changed(const ble::WarningSink& warn);
  void on_connection_status_changed();
};

struct Quiet {};
struct ServicesChanged {};
struct LinkLost {
  std::string message;
};
using LinkSignal = std::variant<Quiet, ServicesChanged, LinkLost>;

// Takes both signals; `connected` reads the device's connection status (true: connected). A
// services change seen together with a lost connection is dropped.
LinkSignal check_link_signals(LinkSignals& signals, const std::function<ble::Result<bool>()>& connected);

}  // namespace palisor::ble_helper::link
