#include "link/session_writes.hpp"

#include "link/write_framing.hpp"

#include <fmt/format.h>

namespace palisor::ble_helper::link {
namespace {

const ble::CharacteristicPtr& slot_of(const CharacteristicSet& slots, engine::WriteTarget target) {
  switch (target) {
    case engine::WriteTarget::StateIn: return slots.state_in;
    case engine::WriteTarget::ManifestIn: return slots.manifest_in;
    case engine::WriteTarget::CheckoutIn: return slots.checkout_in;
    case engine::WriteTarget::TransferIn: break;
  }
  return slots.transfer_in;
}

bool insufficient_authentication(const WriteError& error) {
  const auto* rejected = std::get_if<GattWriteRejected>(&error);
  return rejected && rejected->status == 2 && rejected->protocol_error == 5;
}

}  // namespace

std::string_view target_name(engine::WriteTarget target) {
  switch (target) {
    case engine::WriteTarget::StateIn: return "state_in";
    case engine::WriteTarget::ManifestIn: return "manifest_in";
    case engine::WriteTarget::CheckoutIn: return "checkout_in";
    case engine::WriteTarget::TransferIn: break;
  }
  return "transfer_in";
}

asio::awaitable<engine::SessionEventKind> write_request(ble::WaitContext wait, const CharacteristicSet& slots,
                                                       std::uint16_t max_write_len, engine::WriteRequest request) {
  const std::string_view name = target_name(request.target);
  auto failed = [&](std::string_view error) { return fmt::format("write to {} failed: {}", name, error); };
  const ble::CharacteristicPtr& characteristic = slot_of(slots, request.target);
  if (!characteristic) {
    co_return engine::SessionEventKind(
        engine::session::WriteDone{request.write_id, failed(fmt::format("{} characteristic not available", name))});
  }
  std::vector<std::vector<std::uint8_t>> chunks = frame_write(request.bytes, chunk_size(max_write_len));
  if (chunks.empty()) {
    co_return engine::SessionEventKind(engine::session::WriteDone{
        request.write_id, failed(fmt::format("payload of {} bytes cannot be framed", request.bytes.size()))});
  }
  for (auto& chunk : chunks) {
    auto written = co_await write_characteristic_value(wait, *characteristic, std::move(chunk));
    if (written) continue;
    const std::string text = failed(write_error_text(written.error()));
    if (request.target == engine::WriteTarget::CheckoutIn && insufficient_authentication(written.error())) {
      co_return engine::SessionEventKind(engine::session::CheckoutAuthRejected{request.write_id, text});
    }
    co_return engine::SessionEventKind(engine::session::WriteDone{request.write_id, text});
  }
  co_return engine::SessionEventKind(engine::session::WriteDone{request.write_id, std::nullopt});
}

std::optional<engine::SessionEventKind> forward_cmd_out_item(NotificationItem item, std::uint64_t cmd_out_epoch) {
  if (item.epoch != cmd_out_epoch) return std::nullopt;
  if (auto* failure = std::get_if<std::string>(&item.value)) {
    return engine::session::Log{"dropping unreadable cmd_out notification: " + *failure, wire::LogLevel::Warn};
  }
  return engine::session::PhoneCommand{std::move(std::get<std::vector<std::uint8_t>>(item.value))};
}

}  // namespace palisor::ble_helper::link
