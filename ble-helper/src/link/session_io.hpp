// The loop that owns a connected link's traffic: the phone's notifications and the engine's
// expectation into the data plane and the engine, the engine's writes to the phone in framed
// chunks (incoming data first, notifications drained between chunks), the transfer deadline and
// the link's signals (a services change rediscovers, a disconnect ends the loop). Runs inside the
// link task.
#pragma once

#include "link/link_state.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <string>

namespace palisor::ble_helper::link {

// Success when the engine closed the write or the expectation channel; otherwise the text of
// what ended the link ("Bluetooth device disconnected", "GATT rediscovery failed: …", an
// overflow, a data-plane error).
asio::awaitable<std::expected<void, std::string>> run_session_io(const LinkEnv& env, Connection& connection,
                                                                 LinkTaskState& state);

}  // namespace palisor::ble_helper::link
