// The pairing ceremony with a candidate: offered ConfirmOnly, ProvidePin and ConfirmPinMatch at
// encryption with authentication, the two confirmations accepted without a PIN, bounded by 60 s
// of the clock. Awaited by the link task.
#pragma once

#include "platform/await_bounded.hpp"
#include "platform/platform.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <variant>

namespace palisor::ble_helper::link {

inline constexpr ble::PairingKinds kOfferedPairingKinds = 1 | 4 | 8;
inline constexpr clock::Duration kCeremonyBound = std::chrono::seconds(60);

// A ceremony that ended with another status than Paired or AlreadyPaired.
struct BondRefused {
  ble::PairingStatus status = 0;
  // "pairing ceremony failed: DevicePairingResultStatus(<n>)".
  std::string text() const;
};
using PairError = std::variant<BondRefused, std::string>;
std::string pair_error_text(const PairError& error);

// The handler of the platform's pairing requests: writes "PairingRequested fired with kind
// DevicePairingKinds(<n>)" and accepts ConfirmOnly and ConfirmPinMatch; other kinds stay open.
ble::Result<void> on_pairing_requested(ble::PairingRequest& request, const ble::WarningSink& warn);

// Success when the device is paired (already, or by the ceremony).
asio::awaitable<std::expected<void, PairError>> pair_device(ble::WaitContext wait, ble::Platform& platform,
                                                           std::string device_id);

}  // namespace palisor::ble_helper::link
