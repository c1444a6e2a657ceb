/*
 * Bonds with one device id: looks the device up, succeeds at once when it is already paired, and
 * otherwise runs a custom pairing ceremony whose requests on_pairing_requested answers. One guard
 * holds the device, the pairing object and the handler's token, so an early co_return after the
 * lookup also undoes what was set up by then. Failures travel as plain text, except a refusing
 * status, which keeps its number in BondRefused until pair_error_text renders it.
 */
#include "link/pairing.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace palisor::ble_helper::link {
namespace {

// Removes a ceremony's handler registration and closes the device whatever the outcome.
struct CeremonyGuard {
  ble::DevicePtr device;
  ble::CustomPairingPtr pairing;
  std::optional<std::uint64_t> token;
  ble::Result<void> remove() {
    if (!token) return {};
    // The token is cleared before the call, so a removal that fails here is not tried again by the
    // destructor.
    const std::uint64_t t = *std::exchange(token, std::nullopt);
    return pairing->remove_pairing_requested(t);
  }
  // A destructor cannot report, so a failed removal is ignored here; the handler is removed before
  // the device is closed.
  ~CeremonyGuard() {
    if (token) (void)pairing->remove_pairing_requested(*token);
    if (device) device->close();
  }
};

}  // namespace

std::string BondRefused::text() const {
  return fmt::format("pairing ceremony failed: DevicePairingResultStatus({})", status);
}

std::string pair_error_text(const PairError& error) {
  if (const auto* refused = std::get_if<BondRefused>(&error)) return refused->text();
  return std::get<std::string>(error);
}

ble::Result<void> on_pairing_requested(ble::PairingRequest& request, const ble::WarningSink& warn) {
  ble::Result<ble::PairingKinds> kind = request.kind();
  if (!kind) return std::unexpected(kind.error());
  if (warn) warn(fmt::format("PairingRequested fired with kind DevicePairingKinds({})", *kind));
  // Whole values are compared, not bits. Kind 4, though offered, is only logged: the handler
  // returns success without accepting.
  if (*kind == 1 || *kind == 8) return request.accept();
  return {};
}

asio::awaitable<std::expected<void, PairError>> pair_device(ble::WaitContext wait, ble::Platform& platform,
                                                           std::string device_id) {
  ble::Result<ble::AsyncOpPtr<ble::DevicePtr>> lookup = platform.device_from_id(device_id);
  if (!lookup) co_return std::unexpected(PairError("resolve pairing candidate: " + lookup.error().text()));
  ble::WaitResult<ble::DevicePtr> found = co_await ble::await_bounded(wait, *lookup);
  if (!found) co_return std::unexpected(PairError("resolve pairing candidate: " + ble::wait_error_text(found.error())));
  CeremonyGuard guard{*found, nullptr, std::nullopt};
  ble::Result<bool> paired = guard.device->is_paired();
  if (!paired) co_return std::unexpected(PairError(paired.error().text()));
  if (*paired) co_return std::expected<void, PairError>{};
  ble::Result<ble::CustomPairingPtr> custom = guard.device->custom_pairing();
  if (!custom) co_return std::unexpected(PairError(custom.error().text()));
  guard.pairing = *custom;
  ble::WarningSink warn = wait.warn;
  // Registered before pair() starts, so that no request of the ceremony finds the handler missing.
  ble::Result<std::uint64_t> token = guard.pairing->add_pairing_requested(
      [warn](ble::PairingRequest& request) { return on_pairing_requested(request, warn); });
  if (!token) co_return std::unexpected(PairError(token.error().text()));
  guard.token = *token;
  ble::Result<ble::AsyncOpPtr<ble::PairingStatus>> ceremony =
      guard.pairing->pair(kOfferedPairingKinds, ble::kEncryptionAndAuthentication);
  if (!ceremony) co_return std::unexpected(PairError(ceremony.error().text()));
  ble::WaitResult<ble::PairingStatus> status = co_await ble::await_within(wait, *ceremony, kCeremonyBound, true);
  if (!status && std::holds_alternative<ble::DeadlineElapsed>(status.error())) {
    co_return std::unexpected(PairError(fmt::format(
        "pairing ceremony timed out after {}s", std::chrono::duration_cast<std::chrono::seconds>(kCeremonyBound).count())));
  }
  // Removed explicitly so that a failure can be reported; it takes precedence over the ceremony's
  // own result, even a successful one.
  ble::Result<void> removed = guard.remove();
  if (!removed) co_return std::unexpected(PairError(removed.error().text()));
  if (!status) co_return std::unexpected(PairError(ble::wait_error_text(status.error())));
  // Status 0 or 3 means paired; another number, say 19, ends as "DevicePairingResultStatus(19)" in
  // the error text.
  if (*status == 0 || *status == 3) co_return std::expected<void, PairError>{};
  co_return std::unexpected(PairError(BondRefused{*status}));
}

}  // namespace palisor::ble_helper::link
