// The session's traffic with the phone that is not the data plane: one write request written to
// its characteristic in one value or in framed chunks and answered with its outcome, and a
// cmd_out notification turned into the session event the engine reports.
#pragma once

#include "engine/messages.hpp"
#include "link/gatt.hpp"
#include "link/notifications.hpp"

#include <asio/awaitable.hpp>

#include <optional>
#include <string_view>

namespace palisor::ble_helper::link {

// "state_in", "manifest_in", "checkout_in" or "transfer_in".
std::string_view target_name(engine::WriteTarget target);
// "<name> characteristic not available"; "payload of <n> bytes cannot be framed".
std::string unavailable_text(engine::WriteTarget target);
std::string unframable_text(std::size_t size);

// The characteristic a target names (null when the phone has none).
const ble::CharacteristicPtr& target_slot(const CharacteristicSet& slots, engine::WriteTarget target);
// The outcome of a request that ended: WriteDone, or for a checkout write refused for
// insufficient authentication CheckoutAuthRejected; `error` is the cause without the
// "write to <name> failed: " context.
engine::SessionEventKind write_outcome(const engine::WriteRequest& request, std::optional<std::string> error,
                                       bool insufficient_authentication = false);
bool is_insufficient_authentication(const WriteError& error);

// Writes the request's chunks in order and answers WriteDone (with "write to <name> failed: …" at
// the first failing chunk) or, for a checkout write refused for insufficient authentication,
// CheckoutAuthRejected with the same text.
asio::awaitable<engine::SessionEventKind> write_request(ble::WaitContext wait, const CharacteristicSet& slots,
                                                       std::uint16_t max_write_len, engine::WriteRequest request);

// A cmd_out item of the current registration as PhoneCommand, an unreadable one as a warning
// Log; an item of another epoch yields nothing.
std::optional<engine::SessionEventKind> forward_cmd_out_item(NotificationItem item, std::uint64_t cmd_out_epoch);

}  // namespace palisor::ble_helper::link
