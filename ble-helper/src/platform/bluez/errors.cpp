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

constexpr std::array<std::pair<std::string_view, std::uint8_t>, 5> kAttCodes{{
    {"NotPermitted", 0x03},        // write not permitted
    {"InvalidOffset", 0x07},       // invalid offset
    {"NotSupported", 0x06},        // request not supported
    {"NotAuthorized", 0x08},       // insufficient authorization
    {"InvalidValueLength", 0x0D},  // invalid attribute value length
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
  if (bus_unreachable(name) || is(error, "NotConnected") || is(error, "NotAvailable")) {
    return GattWriteResult{kUnreachable, std::nullopt};
  }
  for (const auto& [bluez_name, code] : kAttCodes) {
    if (is(error, bluez_name)) return GattWriteResult{kProtocolError, code};
  }
  if (is(error, "Failed")) return GattWriteResult{kProtocolError, att_code_in(message_of(error))};
  return GattWriteResult{kProtocolError, std::nullopt};
}

GattStatus connect_status(const sd_bus_error& error) {
  if (name_of(error) == "org.freedesktop.DBus.Error.AccessDenied" || is(error, "NotAuthorized")) return kGattAccessDenied;
  return kUnreachable;
}

}  // namespace palisor::ble_helper::ble::bluez
