// CheckoutError: why a message to the phone could not be offered or handed to the helper, with
// the short code text that companion_send_checkout answers and the message text every other
// caller answers or logs; and checkout_error_code, the unsealed driver send that answers such a
// message text. Plain values and one locked send; any thread.
#pragma once

#include "companion/driver_supervisor.hpp"
#include "companion/sealed_send.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace palisor {
struct BleBridgeState;
}

namespace palisor::companion {

enum class CheckoutError : std::uint8_t {
  PacketInvalid,
  NotConnected,
  NotCapable,
  PeerUnsupported,
  Serialization,
  SessionMissing,     // sealing without an established session
  DriverUnavailable,  // no supervisor holds the driver slot
  SendFailed,         // the supervisor's inbox is closed
};

// "checkout:packet-invalid", …, "checkout:send-failed".
std::string_view checkout_code_text(CheckoutError error);

// The code text for the first five kinds; "no established companion session", "BLE driver not
// running" and "Failed to send driver command: channel closed" for the last three.
std::string_view checkout_message_text(CheckoutError error);

// The kind of a refused driver post or sealed send.
CheckoutError checkout_error_of(SendError error);

// Hands the message (a Start, a Line for the helper's input, …) to the driver; nothing on
// success, else the message text of DriverUnavailable or SendFailed.
std::optional<std::string> checkout_error_code(BleBridgeState& bridge, DriverMessage message);

}  // namespace palisor::companion
