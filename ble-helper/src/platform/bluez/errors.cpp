#include "platform/bluez/errors.hpp"

#include "platform/bluez/bus.hpp"

#include <array>
#include <utility>

namespace palisor::ble_helper::ble::bluez {
namespace {

constexpr std::string_view kBluezError = "org.bluez.Error.";

std::string_view name_of(const sd_bus_error& error) { return error.name ? std::string_view(error.name) : std::string_view(); }
std::string_view message_of(const sd_bus_error& error) {
  return error.message ? std::string_view(error.message) : std::string_view();
}
bool is(const sd_bus_error& error, std::string_view bluez_name) {
  const std::string_view name = name_of(error);
  return name.starts_with(kBluezError) && name.substr(kBluezError.size()) == bluez_name;
}

// DevicePairingResultStatus values.
constexpr PairingStatus kNotReadyToPair = 1;
constexpr PairingStatus kConnectionRejected = 4;
constexpr PairingStatus kAuthenticationTimeout = 7;
constexpr PairingStatus kAuthenticationFailure = 9;
constexpr PairingStatus kAccessDenied = 12;
constexpr PairingStatus kInvalidCeremonyData = 13;
constexpr PairingStatus kPairingCanceled = 14;
constexpr PairingStatus kOperationAlreadyInProgress = 15;
constexpr PairingStatus kRejectedByHandler = 17;
constexpr PairingStatus kFailed = 19;

// Pair's errors. bluetoothd ends a ceremony that the phone or the agent refused, that was
// cancelled on the phone or whose agent did not answer as AuthenticationFailed (the kernel's
// verdict is "authentication failed" for all of them); AuthenticationCanceled follows a
// CancelPairing, AuthenticationRejected and AuthenticationTimeout a refusal or time-out that BlueZ
// tells apart (a busy phone, BR/EDR).
constexpr std::array<std::pair<std::string_view, PairingStatus>, 10> kPairing{{
    {"AlreadyExists", kAlreadyPaired},
    {"AuthenticationRejected", kRejectedByHandler},
    {"AuthenticationCanceled", kPairingCanceled},
    {"AuthenticationTimeout", kAuthenticationTimeout},
    {"AuthenticationFailed", kAuthenticationFailure},
    {"ConnectionAttemptFailed", kConnectionRejected},
    {"InProgress", kOperationAlreadyInProgress},
    {"InvalidArguments", kInvalidCeremonyData},
    {"NotReady", kNotReadyToPair},
    {"Failed", kFailed},
}};

// GattCommunicationStatus values and ATT error codes.
constexpr GattStatus kUnreachable = 1;
constexpr GattStatus kProtocolError = 2;
constexpr GattStatus kGattAccessDenied = 3;

// bluetoothd's errors for the phone's ATT error responses, by name and message (empty: any
// message). Insufficient authentication or encryption comes back only after BlueZ failed to
// raise the link's security, as "Not paired".
struct AttCode {
  std::string_view name;
  std::string_view message;
  std::uint8_t code;
};
constexpr std::array<AttCode, 7> kAttCodes{{
    {"NotPermitted", "Read not permitted", 0x02},
    {"NotPermitted", "Not paired", 0x05},  // insufficient authentication (or encryption)
    {"NotPermitted", "", 0x03},            // write not permitted
    {"NotSupported", "", 0x06},            // request not supported
    {"InvalidArguments", "Invalid offset", 0x07},
    {"NotAuthorized", "", 0x08},                    // insufficient authorization
    {"InvalidArguments", "Invalid Length", 0x0D},  // invalid attribute value length
}};

bool bus_unreachable(std::string_view name) {
  return name == "org.freedesktop.DBus.Error.NoReply" || name == "org.freedesktop.DBus.Error.Timeout" ||
         name == "org.freedesktop.DBus.Error.TimedOut" || name == "org.freedesktop.DBus.Error.UnknownObject" ||
         name == "org.freedesktop.DBus.Error.UnknownMethod" || name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         name == "org.freedesktop.DBus.Error.NameHasNoOwner" || name == "org.freedesktop.DBus.Error.Disconnected";
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::uint8_t> att_code_in(std::string_view message) {
  const std::size_t at = message.rfind("0x");
  if (at == std::string_view::npos || at + 4 != message.size()) return std::nullopt;
  const int high = hex_digit(message[at + 2]);
  const int low = hex_digit(message[at + 3]);
  if (high < 0 || low < 0) return std::nullopt;
  return static_cast<std::uint8_t>(high * 16 + low);
}

std::variant<PairingStatus, PlatformError> pairing_status(const sd_bus_error& error) {
  if (name_of(error) == "org.freedesktop.DBus.Error.AccessDenied") return kAccessDenied;
  if (!name_of(error).starts_with(kBluezError)) return bus_error(&error);
  for (const auto& [name, status] : kPairing) {
    if (is(error, name)) return status;
  }
  return kFailed;
}

std::variant<UnpairStatus, PlatformError> unpair_status(const sd_bus_error& error) {
  // DeviceUnpairingResultStatus: 1 AlreadyUnpaired, 2 OperationAlreadyInProgress, 3 AccessDenied, 4 Failed.
  const std::string_view name = name_of(error);
  if (name == "org.freedesktop.DBus.Error.AccessDenied" || is(error, "NotAuthorized")) return UnpairStatus{3};
  if (name == "org.freedesktop.DBus.Error.UnknownObject" || is(error, "DoesNotExist")) return UnpairStatus{1};
  if (!name.starts_with(kBluezError)) return bus_error(&error);
  if (is(error, "InProgress")) return UnpairStatus{2};
  return UnpairStatus{4};
}

GattWriteResult gatt_result(const sd_bus_error& error) {
  const std::string_view name = name_of(error);
  if (name == "org.freedesktop.DBus.Error.AccessDenied") return GattWriteResult{kGattAccessDenied, std::nullopt};
  if (bus_unreachable(name) || is(error, "NotConnected") || is(error, "NotAvailable") ||
      (is(error, "Failed") && message_of(error) == "Not connected")) {
    return GattWriteResult{kUnreachable, std::nullopt};
  }
  for (const AttCode& att : kAttCodes) {
    if (is(error, att.name) && (att.message.empty() || message_of(error) == att.message)) {
      return GattWriteResult{kProtocolError, att.code};
    }
  }
  if (is(error, "Failed")) return GattWriteResult{kProtocolError, att_code_in(message_of(error))};
  return GattWriteResult{kProtocolError, std::nullopt};
}

bool connect_pending(const sd_bus_error& error) {
  return is(error, "InProgress") || is(error, "AlreadyConnected") ||
         (is(error, "Failed") && message_of(error) == "Operation already in progress");
}

GattStatus connect_status(const sd_bus_error& error) {
  if (name_of(error) == "org.freedesktop.DBus.Error.AccessDenied" || is(error, "NotAuthorized")) return kGattAccessDenied;
  return kUnreachable;
}

}  // namespace palisor::ble_helper::ble::bluez
