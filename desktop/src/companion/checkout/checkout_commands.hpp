// The checkout commands of the web front end: companion_send_checkout offers a checkout packet to
// the phone and companion_revoke_checkout withdraws one; each waits at most 10 s (on the runtime's
// clock) for the phone's acknowledgement and answers its outcome word, or "no_response". Neither
// writes a database row. The commands answer later through their Completion: no thread waits.
// The waiting entry is the command's own (its waiter number): only it is ever removed by this
// command, so a second offer for the same token does not take the first's answer away.
#pragma once

#include "companion/checkout/checkout_error.hpp"
#include "companion/session/session_slots.hpp"
#include "core/app_handle.hpp"
#include "core/command.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor {
struct BleBridgeState;
}

namespace palisor::companion {

inline constexpr auto kAckWait = std::chrono::seconds(10);

// How a waiting command is answered: the outcome word, or the failure text. Called at least once;
// only the first call counts.
using AckAnswer = std::function<void(std::expected<std::string, std::string>)>;

// Registers the wait for (token, kind) with `deliver`, then seals and queues the payload under
// the helper command type; answers the waiter number, or the kind of the refused send (the entry
// removed again).
std::expected<std::uint64_t, CheckoutError> send_with_pending_ack(BleBridgeState& bridge, const std::string& token,
                                                                 AckKind kind, std::string_view type,
                                                                 std::string_view payload,
                                                                 std::function<void(std::string)> deliver);

// At the deadline (now plus 10 s on the runtime's clock) removes the waiter's own entry, if it is
// still there, and hands over "no_response".
void await_ack_outcome(const AppHandle& app, std::shared_ptr<BleBridgeState> bridge, std::string token, AckKind kind,
                       std::uint64_t waiter, std::function<void(std::string)> deliver);

// companion_send_checkout's road: the packet's checks ("checkout:packet-invalid"), the link
// ("checkout:not-connected", "checkout:not-capable"), the peer capability
// ("checkout:peer-unsupported"), the sealed offer ("checkout:session-missing", …), the wait.
// Failures are the code texts.
void offer_checkout(const AppHandle& app, std::shared_ptr<BleBridgeState> bridge, const std::string& packet_raw,
                    AckAnswer answer);

// companion_revoke_checkout's road: the link ("phone not connected", "phone app does not support
// check-out — update the companion app"), the sealed revoke (the send's message texts), the wait.
void revoke_checkout(const AppHandle& app, std::shared_ptr<BleBridgeState> bridge, const std::string& token,
                     AckAnswer answer);

// companion_send_checkout and companion_revoke_checkout, run in Mode::Deferred.
std::vector<command::CommandSpec> checkout_wait_commands();

}  // namespace palisor::companion
