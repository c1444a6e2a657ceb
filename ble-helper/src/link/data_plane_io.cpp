#include "link/data_plane_io.hpp"

#include "link/gatt.hpp"

#include <asio/use_awaitable.hpp>

namespace palisor::ble_helper::link {
namespace {

asio::awaitable<void> forward(DataPlaneLink& link, std::vector<wire::Emit> events) {
  for (auto& event : events) {
    engine::SessionEvent session{link.generation, engine::session::Forward{std::move(event)}};
    const bool sent = co_await link.events.async_send(std::move(session), asio::use_awaitable);
    (void)sent;  // a closed channel drops the event
  }
}

// Writes one control reply and hands its outcome to the receiver.
asio::awaitable<std::expected<void, std::string>> write_control(DataPlaneLink& link, std::vector<std::uint8_t> bytes) {
  if (link.transfer_in == nullptr) {
    co_return std::unexpected(std::string("data control target unavailable: transfer_in characteristic not available"));
  }
  auto written = co_await write_characteristic_value(link.wait, *link.transfer_in, std::move(bytes));
  std::optional<std::string> error;
  if (!written) error = write_error_text(written.error());
  WrittenStep step = link.receiver.on_control_written(error);
  if (!step.events.empty()) co_await forward(link, std::move(step.events));
  if (step.fatal) co_return std::unexpected(std::move(*step.fatal));
  co_return std::expected<void, std::string>{};
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> receive_data_frame(DataPlaneLink link, NotificationItem first) {
  if (!link.gatt) {
    link.receiver.reset();
    std::vector<wire::Emit> unavailable;
    unavailable.push_back(wire::Error{"received data_out while GATT data plane is unavailable"});
    co_await forward(link, std::move(unavailable));
    co_return std::expected<void, std::string>{};
  }
  std::optional<NotificationItem> item = std::move(first);
  while (item) {
    if (const auto* failure = std::get_if<std::string>(&item->value)) {
      co_return std::unexpected("read data_out notification: " + *failure);
    }
    if (item->epoch == link.data_epoch) {
      ReceiveStep step = link.receiver.on_frame(std::get<std::vector<std::uint8_t>>(item->value));
      // Most frames have no event: no call, so no coroutine frame, for those.
      if (!step.events.empty()) co_await forward(link, std::move(step.events));
      if (step.write) {
        auto written = co_await write_control(link, std::move(*step.write));
        co_return written;
      }
    }
    item = link.data_out.try_take();
  }
  std::optional<std::vector<std::uint8_t>> deferred = link.receiver.flush();
  if (deferred) {
    auto written = co_await write_control(link, std::move(*deferred));
    co_return written;
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace palisor::ble_helper::link
