// Sending to the phone inside the live session: the payload is sealed in a session frame (plane 1)
// under the desktop-to-phone key with the next send sequence number, and the helper command line
// {"type":…,"payload_b64":…} is posted to the supervisor while the handshake lock is still held,
// so lines reach the helper in the order of their sequence numbers.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace palisor {
struct BleBridgeState;
}

namespace palisor::companion {

enum class SendError : std::uint8_t {
  SessionMissing,     // no established session: nothing sealed, no sequence number used
  DriverUnavailable,  // the driver slot is empty: the sequence number is used, the line not queued
  SendFailed,         // the supervisor has ended: the sequence number is used, the line lost
};

// "no established companion session", "BLE driver not running" or "Failed to send driver
// command: channel closed".
std::string_view send_error_text(SendError error);

// Seals `payload` (already serialised) and posts the line of `type` to the supervisor.
std::expected<void, SendError> seal_session_payload(BleBridgeState& bridge, std::string_view type,
                                                    std::string_view payload);

// seal_session_payload with the failure as its text.
std::expected<void, std::string> send_sealed_helper_command(BleBridgeState& bridge, std::string_view type,
                                                            std::string_view payload);

}  // namespace palisor::companion
