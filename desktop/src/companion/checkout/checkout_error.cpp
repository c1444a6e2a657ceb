/*
 * Maps a refused send to a CheckoutError kind and a kind to its fixed texts through one table, so
 * a failed driver post goes from SendError to kind to message in a single expression.
 */
#include "companion/checkout/checkout_error.hpp"

#include "companion/bridge_driver.hpp"

#include <array>
#include <utility>

namespace palisor::companion {
namespace {

struct Texts {
  std::string_view code;
  std::string_view message;
};

// One row per kind, in the enumeration's order.
constexpr std::array<Texts, 8> kTexts{{
    {"checkout:packet-invalid", "checkout:packet-invalid"},
    {"checkout:not-connected", "checkout:not-connected"},
    {"checkout:not-capable", "checkout:not-capable"},
    {"checkout:peer-unsupported", "checkout:peer-unsupported"},
    {"checkout:serialization", "checkout:serialization"},
    {"checkout:session-missing", "no established companion session"},
    {"checkout:driver-unavailable", "BLE driver not running"},
    {"checkout:send-failed", "Failed to send driver command: channel closed"},
}};

}  // namespace

// The enumerator's value is the row index and nothing checks its range, so a new kind needs its
// row at the same position: SessionMissing is 5 and reads the sixth row.
std::string_view checkout_code_text(CheckoutError error) { return kTexts[static_cast<std::size_t>(error)].code; }

std::string_view checkout_message_text(CheckoutError error) {
  return kTexts[static_cast<std::size_t>(error)].message;
}

CheckoutError checkout_error_of(SendError error) {
  switch (error) {
    case SendError::SessionMissing: return CheckoutError::SessionMissing;
    case SendError::DriverUnavailable: return CheckoutError::DriverUnavailable;
    // Leaves the switch for the shared return below, which also gives a value outside the listed
    // cases a defined answer.
    case SendError::SendFailed: break;
  }
  return CheckoutError::SendFailed;
}

std::optional<std::string> checkout_error_code(BleBridgeState& bridge, DriverMessage message) {
  auto sent = post_driver_message(bridge, std::move(message));
  if (sent) return std::nullopt;
  return std::string(checkout_message_text(checkout_error_of(sent.error())));
}

}  // namespace palisor::companion
