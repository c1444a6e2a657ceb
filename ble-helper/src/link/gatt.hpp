// The phone's GATT service and its use: the service table (one service, six characteristics),
// finding the service among duplicates in up to 8 uncached attempts a second apart, looking the
// characteristics up with encryption required, the largest write of the link, writes with
// response, and the decision whether the GATT data plane may be used. Awaited steps of the task
// that owns the link.
#pragma once

#include "platform/await_bounded.hpp"
#include "platform/platform.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace palisor::ble_helper::link {

inline constexpr std::string_view kServiceUuid = "8e7f1a2b-3c4d-5e6f-7a8b-9c0d1e2f3a4b";
inline constexpr std::string_view kCmdOutUuid = "8e7f1a2b-3c4d-5e6f-7a8b-9c0d1e2f3a4e";
inline constexpr std::string_view kStateInUuid = "8e7f1a2b-3c4d-5e6f-7a8b-9c0d1e2f3a4c";
inline constexpr std::string_view kManifestInUuid = "8e7f1a2b-3c4d-5e6f-7a8b-9c0d1e2f3a4d";
inline constexpr std::string_view kCheckoutInUuid = "8e7f1a2b-3c4d-5e6f-7a8b-9c0d1e2f3a50";
inline constexpr std::string_view kTransferInUuid = "8e7f1a2b-3c4d-5e6f-7a8b-9c0d1e2f3a51";
inline constexpr std::string_view kDataOutUuid = "8e7f1a2b-3c4d-5e6f-7a8b-9c0d1e2f3a52";
inline constexpr int kDiscoveryAttempts = 8;

// The six slots in table order; the first three are present in every discovered set.
struct CharacteristicSet {
  ble::CharacteristicPtr cmd_out, state_in, manifest_in, checkout_in, transfer_in, data_out;
};

// "GattCommunicationStatus(<n>)".
std::string gatt_status_text(ble::GattStatus status);

// A write the phone answered with another status than Success.
struct GattWriteRejected {
  ble::GattStatus status = 0;
  std::optional<std::uint8_t> protocol_error;
  // "GATT write failed: status=GattCommunicationStatus(2), protocol_error=Some(5)" (or None).
  std::string text() const;
};
using WriteError = std::variant<GattWriteRejected, std::string>;
std::string write_error_text(const WriteError& error);

asio::awaitable<std::expected<ble::ServicePtr, std::string>> discover_service(ble::WaitContext wait, ble::Device& device);
asio::awaitable<std::expected<CharacteristicSet, std::string>> discover_characteristics(ble::WaitContext wait,
                                                                                      ble::GattService& service);
// MaxPduSize less the 3-byte ATT header, at least 20; 20 (with a warning) when unreadable.
std::uint16_t query_max_write_len(const ble::GattSession& session, const ble::WarningSink& warn);
asio::awaitable<std::expected<void, WriteError>> write_characteristic_value(ble::WaitContext wait,
                                                                            ble::GattCharacteristic& characteristic,
                                                                            std::vector<std::uint8_t> value);

// What decides whether the data_out notifications are subscribed: the GATT data plane needs
// transfer_in, data_out, a registered data_out handler and writes of the longest control reply.
struct DataPlaneFacts {
  bool transfer_in = false;
  bool data_out = false;
  bool handler_registered = false;
  std::uint16_t max_write_len = 0;
  bool should_subscribe() const;
  // The standard-error line "data plane facts: …".
  std::string line() const;
};

}  // namespace palisor::ble_helper::link
