/*
 * Carries notifications and link events from platform callbacks to the link task. A registered
 * handler offers each value to a bounded queue, which wakes the task; collect_session_inputs then
 * turns queue contents and held-over inputs into one batch. Lost items are not retried but
 * recorded as an overflow with their epoch, which ends the session if that epoch is still current.
 * Status and services events are atomic flags that check_link_signals reads and clears.
 */
#include "link/notifications.hpp"

#include <utility>

namespace palisor::ble_helper::link {

// A closed queue ignores the item without recording an overflow. A full one drops the new item and
// keeps the older ones.
void NotificationQueue::offer(NotificationItem item) {
  const std::uint64_t epoch = item.epoch;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (items_.size() < capacity_) {
      items_.push_back(std::move(item));
      wake_.notify_one();
      return;
    }
  }
  // Keeps the highest epoch seen: with 3 recorded, a late item of epoch 2 changes nothing and one
  // of epoch 4 replaces it. A failed exchange reloads `seen`, so the comparison is made afresh.
  std::uint64_t seen = overflow_epoch_.load();
  while (seen < epoch && !overflow_epoch_.compare_exchange_weak(seen, epoch)) {
  }
  // Set after the epoch, so a reader that finds the flag also finds the epoch belonging to it.
  if (flagged_) overflow_flag_.store(true);
}

std::optional<NotificationItem> NotificationQueue::try_take() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  NotificationItem item = std::move(items_.front());
  items_.pop_front();
  return item;
}

bool NotificationQueue::empty() {
  std::lock_guard lock(mutex_);
  return items_.empty();
}

void NotificationQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  items_.clear();
}

// The flag exists because cmd_out epochs start at 0. An overflow in epoch 0 leaves the number at
// 0, which an unflagged queue reports as none; the flagged one returns 0.
std::optional<std::uint64_t> NotificationQueue::take_overflow() {
  if (flagged_) {
    if (!overflow_flag_.exchange(false)) return std::nullopt;
    return overflow_epoch_.exchange(0);
  }
  const std::uint64_t epoch = overflow_epoch_.exchange(0);
  if (epoch == 0) return std::nullopt;
  return epoch;
}

namespace {

bool cmd_out_overflowed(NotificationQueue& queue, std::uint64_t epoch) {
  const std::optional<std::uint64_t> overflow = queue.take_overflow();
  return overflow && *overflow == epoch;
}

}  // namespace

std::expected<SessionInputBatch, std::string> collect_session_inputs(NotificationQueue& cmd_out, std::uint64_t cmd_out_epoch,
                                                                     NotificationQueue& data_out, std::uint64_t data_epoch,
                                                                     PendingInputs& pending) {
  // Checked before `pending` is touched, so a failure here leaves the held-over inputs in place.
  if (cmd_out_overflowed(cmd_out, cmd_out_epoch)) return std::unexpected(std::string("cmd_out notification queue overflow"));
  const std::optional<std::uint64_t> data_overflow = data_out.take_overflow();
  if (data_overflow && *data_overflow == data_epoch) {
    return std::unexpected(std::string("data_out notification queue overflow"));
  }
  SessionInputBatch batch;
  // The held-over item was taken earlier, so it goes ahead of the queue and counts towards the
  // batch limit.
  if (pending.cmd_out) batch.cmd_out.push_back(std::move(*std::exchange(pending.cmd_out, std::nullopt)));
  while (batch.cmd_out.size() < kCmdOutCapacity) {
    std::optional<NotificationItem> item = cmd_out.try_take();
    if (!item) break;
    batch.cmd_out.push_back(std::move(*item));
  }
  // Checked again because the handler can overflow the queue while it is being drained, which
  // would leave a gap after the items just collected.
  if (cmd_out_overflowed(cmd_out, cmd_out_epoch)) return std::unexpected(std::string("cmd_out notification queue overflow"));
  // At most one data_out item per batch; a held-over one takes the place of the queue's next,
  // which waits for a later call.
  batch.data_out = pending.data_out ? std::exchange(pending.data_out, std::nullopt) : data_out.try_take();
  batch.expectation = std::exchange(pending.expectation, std::nullopt);
  return batch;
}

// Having no handler counts as success. On failure the registration is kept, and both register
// functions then stop before adding a second handler.
std::expected<void, std::string> remove_value_handler(std::optional<HandlerRegistration>& handler) {
  if (!handler) return {};
  ble::Result<void> removed = handler->characteristic->remove_value_changed(handler->token);
  if (!removed) return std::unexpected(removed.error().text());
  handler.reset();
  return {};
}

namespace {

// The ValueChanged handler: never waits; the queue takes the item or records the overflow.
std::function<void(ble::Result<std::vector<std::uint8_t>>)> queueing(std::shared_ptr<NotificationQueue> queue,
                                                                     std::uint64_t epoch) {
  return [queue = std::move(queue), epoch](ble::Result<std::vector<std::uint8_t>> value) {
    NotificationItem item;
    item.epoch = epoch;
    // A failed read travels as error text through the same queue, so the task meets it in order
    // with the values.
    if (value) item.value = std::move(*value);
    else item.value = value.error().text();
    queue->offer(std::move(item));
  };
}

}  // namespace

std::expected<void, std::string> register_cmd_out_handler(std::optional<HandlerRegistration>& handler,
                                                         const ble::CharacteristicPtr& cmd_out,
                                                         std::shared_ptr<NotificationQueue> queue, std::uint64_t epoch) {
  auto removed = remove_value_handler(handler);
  if (!removed) return removed;
  if (!cmd_out) return std::unexpected(std::string("cmd_out characteristic not available"));
  ble::Result<std::uint64_t> token = cmd_out->add_value_changed(queueing(std::move(queue), epoch));
  if (!token) return std::unexpected(token.error().text());
  // The characteristic is kept with the token because removal must be asked of the same object.
  handler = HandlerRegistration{cmd_out, *token};
  return {};
}

// Three outcomes: true when registered, false when the phone has no data_out, and an error when
// the platform refused.
std::expected<bool, std::string> register_data_out_handler(std::optional<HandlerRegistration>& handler,
                                                           const ble::CharacteristicPtr& data_out,
                                                           std::shared_ptr<NotificationQueue> queue, std::uint64_t epoch) {
  auto removed = remove_value_handler(handler);
  if (!removed) return std::unexpected(removed.error());
  if (!data_out) return false;
  ble::Result<std::uint64_t> token = data_out->add_value_changed(queueing(std::move(queue), epoch));
  if (!token) return std::unexpected(token.error().text());
  handler = HandlerRegistration{data_out, *token};
  return true;
}

void LinkSignals::on_services_changed(const ble::WarningSink& warn) {
  if (warn) warn("GattServicesChanged event fired");
  // Stored before the notify, so the woken task finds the flag set.
  services_changed.store(true);
  wake.notify_one();
}

void LinkSignals::on_connection_status_changed() {
  connection_status_changed.store(true);
  wake.notify_one();
}

// Both flags are cleared up front, so a services change arriving together with a disconnect is
// dropped in favour of LinkLost. If the device turns out to be still connected, the services
// change is reported, or Quiet when there was none.
LinkSignal check_link_signals(LinkSignals& signals, const std::function<ble::Result<bool>()>& connected) {
  const bool status_changed = signals.connection_status_changed.exchange(false);
  const bool services = signals.services_changed.exchange(false);
  if (status_changed) {
    ble::Result<bool> up = connected();
    if (!up) return LinkLost{"read Bluetooth connection status: " + up.error().text()};
    if (!*up) return LinkLost{"Bluetooth device disconnected"};
  }
  if (services) return ServicesChanged{};
  return Quiet{};
}

}  // namespace palisor::ble_helper::link
