/*
 * Feeds data_out notifications to the link's receiver and writes the control replies it asks for.
 * receive_data_frame takes waiting frames until one calls for a reply, and nack_data_gap starts
 * from a gap instead; both go through write_control, which races the write against the transfer
 * deadline and tells the receiver how it ended. Events from the receiver leave through forward as
 * session events of the link's generation.
 */
#include "link/data_plane_io.hpp"

#include "link/gatt.hpp"
#include "link/watched.hpp"

#include <asio/use_awaitable.hpp>

namespace palisor::ble_helper::link {
namespace {

asio::awaitable<void> forward(DataPlaneLink& link, std::vector<wire::Emit> events) {
  // Each send is awaited before the next, which keeps the events in order.
  for (auto& event : events) {
    engine::SessionEvent session{link.generation, engine::session::Forward{std::move(event)}};
    const bool sent = co_await link.events.async_send(std::move(session), asio::use_awaitable);
    (void)sent;  // a closed channel drops the event
  }
}

asio::awaitable<std::expected<void, WriteError>> write_reply(ble::WaitContext wait, ble::GattCharacteristic* target,
                                                              std::vector<std::uint8_t> bytes) {
  std::expected<void, WriteError> written = co_await write_characteristic_value(std::move(wait), *target, std::move(bytes));
  co_return written;
}

// Writes one control reply and hands its outcome to the receiver. While the transfer deadline is
// armed the write runs beside a timer to it; a deadline that passes first abandons the write (its
// platform operation cancelled) and expires the transfer.
asio::awaitable<std::expected<void, std::string>> write_control(DataPlaneLink& link, std::vector<std::uint8_t> bytes) {
  // Arming comes before the armed() test, so the receiver's present timeout decides whether this
  // write gets a timer.
  link.deadline.arm(link.wait.clock, link.receiver.timeout());
  if (link.transfer_in == nullptr) {
    co_return std::unexpected(std::string("data control target unavailable: transfer_in characteristic not available"));
  }
  std::expected<void, WriteError> written;
  if (!link.deadline.armed()) {
    written = co_await write_reply(link.wait, link.transfer_in, std::move(bytes));
  } else {
    rt::Notifier wake;
    const clock::SteadyTime at = *link.deadline.at();
    // Read once, so the comparison and the subtraction agree; a deadline already past gives a zero
    // delay, not a negative one.
    const clock::SteadyTime now = link.wait.clock.now_steady();
    clock::TimerHandle timer =
        link.wait.clock.call_after(at > now ? at - now : clock::Duration::zero(), [wake] { wake.notify_one(); });
    // Cancels the timer on every way out of this branch, the early co_return and exceptions
    // included.
    struct CancelTimer {
      clock::TimerHandle& timer;
      ~CancelTimer() { timer.cancel(); }
    } cancel_timer{timer};
    const TransferDeadline& deadline = link.deadline;
    const clock::Clock& clock = link.wait.clock;
    std::function<asio::awaitable<bool>()> before_deadline = [&deadline, &clock]() -> asio::awaitable<bool> {
      co_return !deadline.passed(clock);
    };
    asio::awaitable<std::expected<void, WriteError>> step = write_reply(link.wait, link.transfer_in, std::move(bytes));
    std::optional<std::expected<void, WriteError>> raced = co_await run_beside(std::move(step), wake, std::move(before_deadline));
    // Without a result the deadline won, so the receiver is expired and on_control_written is
    // skipped.
    if (!raced) {
      link.deadline.disarm();
      std::vector<wire::Emit> expired = link.receiver.expire();
      co_await forward(link, std::move(expired));
      co_return std::unexpected(std::string("GATT data control write exceeded transfer deadline"));
    }
    written = std::move(*raced);
  }
  std::optional<std::string> error;
  // A failed write is not returned as an error by itself: the receiver gets its text and decides
  // whether the step is fatal.
  if (!written) error = write_error_text(written.error());
  WrittenStep step = link.receiver.on_control_written(error);
  // Sent before the fatal check, so the events of a fatal step still go out.
  if (!step.events.empty()) co_await forward(link, std::move(step.events));
  if (step.fatal) co_return std::unexpected(std::move(*step.fatal));
  co_return std::expected<void, std::string>{};
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> receive_data_frame(DataPlaneLink link, NotificationItem first) {
  if (!link.gatt) {
    // Drops the receiver's state for a plane that is gone; the call still succeeds, as the
    // condition is reported as an event.
    link.receiver.reset();
    std::vector<wire::Emit> unavailable;
    unavailable.push_back(wire::Error{"received data_out while GATT data plane is unavailable"});
    co_await forward(link, std::move(unavailable));
    co_return std::expected<void, std::string>{};
  }
  std::optional<NotificationItem> item = std::move(first);
  while (item) {
    // Looked at before the epoch, so a failed notification ends the call whatever epoch it
    // carries.
    if (const auto* failure = std::get_if<std::string>(&item->value)) {
      co_return std::unexpected("read data_out notification: " + *failure);
    }
    // With data_epoch 3, a frame stamped 2 is skipped without reaching the receiver.
    if (item->epoch == link.data_epoch) {
      ReceiveStep step = link.receiver.on_frame(std::get<std::vector<std::uint8_t>>(item->value));
      // Most frames have no event: no call, so no coroutine frame, for those.
      if (!step.events.empty()) co_await forward(link, std::move(step.events));
      if (step.write) {
        auto written = co_await write_control(link, std::move(*step.write));
        // One reply ends the call; frames still waiting stay in data_out.
        co_return written;
      }
    }
    item = link.data_out.try_take();
  }
  // Reached once no frame waits and none asked for a write, so a reply the receiver held back goes
  // out now.
  std::optional<std::vector<std::uint8_t>> deferred = link.receiver.flush();
  if (deferred) {
    auto written = co_await write_control(link, std::move(*deferred));
    co_return written;
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> nack_data_gap(DataPlaneLink link) {
  std::optional<std::vector<std::uint8_t>> bytes = link.receiver.nack_gap();
  // Nothing to nack counts as success and leaves the deadline as it is.
  if (!bytes) co_return std::expected<void, std::string>{};
  auto written = co_await write_control(link, std::move(*bytes));
  co_return written;
}

}  // namespace palisor::ble_helper::link
