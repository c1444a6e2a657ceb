// The one table of BlueZ's errors: how a failed D-Bus call of BlueZ becomes the pairing status,
// the unpairing status or the GATT status (with its ATT error code) that the link reads, the way
// the system's asynchronous API reports them. docs/ble-helper.md shows the same table.
#pragma once

#include "platform/platform.hpp"

#include <systemd/sd-bus.h>

#include <optional>
#include <string_view>
#include <variant>

namespace palisor::ble_helper::ble::bluez {

// Pairing result statuses by their numbers.
inline constexpr PairingStatus kPaired = 0;
inline constexpr PairingStatus kAlreadyPaired = 3;

// The ceremony's status for an error of Device1.Pair; an error that is no verdict of BlueZ (the
// bus's own, a lost connection) stays a platform error.
std::variant<PairingStatus, PlatformError> pairing_status(const sd_bus_error& error);
// The unpairing status for an error of Adapter1.RemoveDevice, or the platform error.
std::variant<UnpairStatus, PlatformError> unpair_status(const sd_bus_error& error);
// The GATT status and ATT error code of a failed WriteValue or StartNotify.
GattWriteResult gatt_result(const sd_bus_error& error);
// Whether Device1.Connect's error says an attempt is under way already (InProgress,
// AlreadyConnected, or for LE Failed "Operation already in progress"): the query waits on it.
bool connect_pending(const sd_bus_error& error);
// The status of a service query whose Device1.Connect failed.
GattStatus connect_status(const sd_bus_error& error);

// The ATT error code named by the message of org.bluez.Error.Failed ("0x80", "… ATT error: 0x0e").
std::optional<std::uint8_t> att_code_in(std::string_view message);

}  // namespace palisor::ble_helper::ble::bluez
