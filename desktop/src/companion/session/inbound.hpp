// Phone messages as the helper reports them ({"type":"cmd","payload_b64":…}): the five pre-session
// kinds are taken in the clear, every other message only in the session envelope under the
// current keys (plane 1, the session's epoch, a sequence number never seen). Accepted messages are
// routed: the handshake, the pairing ceremony, bundles, the reconcile job, acknowledgements that
// checkout commands wait for, and the live commands of an observation session, which pass the
// live-session checks before they reach the web front end as "companion:cmd". Runs on the helper's
// stdout reader, one message at a time.
#pragma once

#include "companion/protocol/command.hpp"
#include "companion/session/session_slots.hpp"
#include "core/app_handle.hpp"
#include "core/json.hpp"

#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace palisor {
struct BleBridgeState;
}

namespace palisor::companion {

inline constexpr std::string_view kMtsAnswerDroppedEvent = "companion:mts-answer-dropped";

struct AcceptedCommand {
  Command message;
  std::uint64_t pairing_generation = 0;  // at acceptance
};

// The clear-text check, else the envelope opening; nothing (with its warning) when refused. The
// envelope's sequence number is used up before the payload is parsed.
std::optional<AcceptedCommand> accept_inbound_cmd(BleBridgeState& bridge, std::span<const std::uint8_t> bytes);

// The state text that answers request_state: the last state of the live session with the message's
// token, or the ended state when no session is open, provided the text carries that token.
std::optional<std::string> current_state_for_request(BleBridgeState& bridge, const Command& message);

struct GateVerdict {
  enum class Kind : std::uint8_t { Forward, Drop, MtsAnswerDropped };
  Kind kind = Kind::Drop;
  std::uint32_t interval = 0;  // with MtsAnswerDropped
  friend bool operator==(const GateVerdict&, const GateVerdict&) = default;
};

// The ended-session retry, the expected clip, acknowledgements and the live-session checks (open
// session, the same token, a growing seq, the MTS echo). Applies what it decides to the slots.
GateVerdict gate_phone_command(BleBridgeState& bridge, const Command& message);

// Parses a voice_clip_start clip id: decimal digits with one optional leading "+", 0 to 2^32 − 1.
std::optional<std::uint32_t> parse_clip_id(std::string_view text);

// Adds the waiting side for (token, kind) and answers its waiter number; an earlier waiter of the
// same pair is replaced and released: its hand-over gets "no_response" at once.
std::uint64_t insert_pending_ack(BleBridgeState& bridge, std::string token, AckKind kind,
                                 std::function<void(std::string)> deliver);

// Removes the entry of (token, kind) only while it is still this waiter's; answers whether it was.
bool remove_pending_ack(BleBridgeState& bridge, const std::string& token, AckKind kind, std::uint64_t waiter);

// Hands the outcome word to the waiter of (token, kind) and removes it; a warning when none waits.
void complete_pending_ack(BleBridgeState& bridge, const std::string& token, AckKind kind, std::string outcome);

// The whole road of one "cmd" event; `line` is the helper's line for the warning of a bad event.
void handle_cmd_event(const AppHandle& app, const Json& event, std::string_view line);

}  // namespace palisor::companion
