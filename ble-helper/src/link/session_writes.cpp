/*
 * Carries one engine write request to the phone and reports how it ended as a single session
 * event. write_request looks up the characteristic, frames the bytes and writes the chunks one
 * after another; its exits all go through write_outcome, which chooses the event and adds the
 * target's name to an error text. The opposite direction is forward_cmd_out_item, which turns a
 * notification into an event or drops it by its epoch.
 */
#include "link/session_writes.hpp"

#include "link/write_framing.hpp"

#include <fmt/format.h>

namespace palisor::ble_helper::link {
namespace {

}  // namespace

const ble::CharacteristicPtr& target_slot(const CharacteristicSet& slots, engine::WriteTarget target) {
  switch (target) {
    case engine::WriteTarget::StateIn: return slots.state_in;
    case engine::WriteTarget::ManifestIn: return slots.manifest_in;
    case engine::WriteTarget::CheckoutIn: return slots.checkout_in;
    case engine::WriteTarget::TransferIn: break;
  }
  return slots.transfer_in;
}

// Both numbers must match: another status, another protocol error or a WriteError of a different
// kind gives false, and a checkout write then ends as a plain WriteDone with an error.
bool is_insufficient_authentication(const WriteError& error) {
  const auto* rejected = std::get_if<GattWriteRejected>(&error);
  return rejected && rejected->status == 2 && rejected->protocol_error == 5;
}

engine::SessionEventKind write_outcome(const engine::WriteRequest& request, std::optional<std::string> error,
                                       bool insufficient_authentication) {
  if (!error) return engine::session::WriteDone{request.write_id, std::nullopt};
  std::string text = fmt::format("write to {} failed: {}", target_name(request.target), *error);
  if (request.target == engine::WriteTarget::CheckoutIn && insufficient_authentication) {
    return engine::session::CheckoutAuthRejected{request.write_id, std::move(text)};
  }
  return engine::session::WriteDone{request.write_id, std::move(text)};
}

std::string unavailable_text(engine::WriteTarget target) {
  return fmt::format("{} characteristic not available", target_name(target));
}

std::string unframable_text(std::size_t size) { return fmt::format("payload of {} bytes cannot be framed", size); }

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
  // This reference points into `slots`, so the set must stay alive and unchanged until the last
  // chunk is written.
  const ble::CharacteristicPtr& characteristic = target_slot(slots, request.target);
  if (!characteristic) co_return write_outcome(request, unavailable_text(request.target));
  std::vector<std::vector<std::uint8_t>> chunks = frame_write(request.bytes, chunk_size(max_write_len));
  // An empty payload still yields one header chunk, so no chunks at all means the size does not
  // fit the 32-bit length.
  if (chunks.empty()) co_return write_outcome(request, unframable_text(request.bytes.size()));
  for (auto& chunk : chunks) {
    auto written = co_await write_characteristic_value(wait, *characteristic, std::move(chunk));
    if (written) continue;
    // Chunks carry no sequence number, so writing on past a failed one would leave a gap that
    // nothing in them shows.
    co_return write_outcome(request, write_error_text(written.error()), is_insufficient_authentication(written.error()));
  }
  co_return write_outcome(request, std::nullopt);
}

std::optional<engine::SessionEventKind> forward_cmd_out_item(NotificationItem item, std::uint64_t cmd_out_epoch) {
  // Checked before the value, so a leftover item of an earlier registration is dropped without
  // even a log line.
  if (item.epoch != cmd_out_epoch) return std::nullopt;
  if (auto* failure = std::get_if<std::string>(&item.value)) {
    return engine::session::Log{"dropping unreadable cmd_out notification: " + *failure, wire::LogLevel::Warn};
  }
  return engine::session::PhoneCommand{std::move(std::get<std::vector<std::uint8_t>>(item.value))};
}

}  // namespace palisor::ble_helper::link
