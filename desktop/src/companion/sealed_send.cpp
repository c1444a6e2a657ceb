/*
 * Seals a payload under the established session's sending key and posts it to the helper as one
 * JSON line. Numbering, sealing and posting happen under a single hold of the handshake lock,
 * which also guards the keys and their send counter.
 */
#include "companion/sealed_send.hpp"

#include "companion/ble_bridge_state.hpp"
#include "companion/bridge_driver.hpp"
#include "companion_crypto/companion_kdf.hpp"
#include "core/base64.hpp"

#include <mutex>
#include <span>

namespace palisor::companion {

namespace {
constexpr std::uint8_t kSessionPlane = 1;
}

std::string_view send_error_text(SendError error) {
  switch (error) {
    case SendError::SessionMissing: return "no established companion session";
    case SendError::DriverUnavailable: return "BLE driver not running";
    case SendError::SendFailed: return "Failed to send driver command: channel closed";
  }
  // Reached only by a value outside the enumeration.
  return "";
}

std::expected<void, SendError> seal_session_payload(BleBridgeState& bridge, std::string_view type,
                                                    std::string_view payload) {
  // Held until the return, so a second sender can neither take the same number nor post its line
  // first.
  std::lock_guard lock(bridge.handshake_mutex);
  if (!bridge.handshake.established) return std::unexpected(SendError::SessionMissing);
  SessionKeys& keys = *bridge.handshake.established;
  const std::uint64_t seq = keys.next_send_seq;
  const auto frame = companion_crypto::seal_session_frame(
      keys.d2p_key.view(), kSessionPlane, keys.epoch, seq,
      std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  // The number is used up here, whether or not the post below goes through.
  keys.next_send_seq = seq + 1;

  constexpr std::string_view head = R"({"type":")";
  constexpr std::string_view middle = R"(","payload_b64":")";
  constexpr std::string_view tail = R"("})";
  std::string line;
  // Base64 takes four characters for every three bytes begun: a 40-byte frame needs 4 * (42 / 3) =
  // 56.
  line.reserve(head.size() + type.size() + middle.size() + 4 * ((frame.size() + 2) / 3) + tail.size());
  // `type` goes in unescaped, so it must need no JSON escaping.
  line.append(head).append(type).append(middle);
  base64::encode_append(line, frame);
  line.append(tail);
  return post_driver_message(bridge, driver::Line{std::move(line), true});
}

std::expected<void, std::string> send_sealed_helper_command(BleBridgeState& bridge, std::string_view type,
                                                            std::string_view payload) {
  auto sealed = seal_session_payload(bridge, type, payload);
  if (!sealed) return std::unexpected(std::string(send_error_text(sealed.error())));
  return {};
}

}  // namespace palisor::companion
