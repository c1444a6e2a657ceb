// The data plane on the link: data_out items run through the receiver, its events leave as
// Forward session events, and its replies are written to transfer_in. One call handles the
// first item and every further item it can take without waiting, and returns after one
// control write. The control write arms the session loop's transfer deadline and, while that is
// armed, races it: a deadline that passes first expires the transfer and ends the loop.
#pragma once

#include "engine/messages.hpp"
#include "link/data_plane_receiver.hpp"
#include "link/notifications.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <string>

namespace palisor::ble_helper::link {

struct DataPlaneLink {
  ble::WaitContext wait;
  DataPlaneReceiver& receiver;
  NotificationQueue& data_out;
  std::uint64_t data_epoch = 0;
  bool gatt = false;                                // the link's data plane is GATT
  ble::GattCharacteristic* transfer_in = nullptr;   // absent: none
  rt::Sender<engine::SessionEvent>& events;
  std::uint64_t generation = 0;
  TransferDeadline& deadline;  // the session loop's
};

// Success, or the error that ends the session loop.
asio::awaitable<std::expected<void, std::string>> receive_data_frame(DataPlaneLink link, NotificationItem first);

// The receiver's wait for a missing frame is over: writes its nack (nothing when there is none).
asio::awaitable<std::expected<void, std::string>> nack_data_gap(DataPlaneLink link);

}  // namespace palisor::ble_helper::link
