// Subscribing the phone's two notifying characteristics through their CCCDs: cmd_out only with
// encryption confirmed on its descriptors (any doubt fails the subscription, so no phone command
// is forwarded from a link whose encryption is unconfirmed), data_out only when the GATT data
// plane can be used, a failure of which leaves a working link without the data plane.
#pragma once

#include "link/gatt.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

namespace palisor::ble_helper::link {

inline constexpr std::string_view kCccdUuid = "00002902-0000-1000-8000-00805f9b34fb";

asio::awaitable<std::expected<void, std::string>> subscribe_cmd_out(ble::WaitContext wait, ble::GattCharacteristic* cmd_out);

struct DataOutSubscription {
  bool subscribed = false;
  std::optional<std::string> warning;  // the warn Log message when the subscription failed
};
// Writes the facts line; subscribes data_out when the facts allow it.
asio::awaitable<DataOutSubscription> subscribe_data_out(ble::WaitContext wait, DataPlaneFacts facts,
                                                        ble::GattCharacteristic* data_out);

}  // namespace palisor::ble_helper::link
