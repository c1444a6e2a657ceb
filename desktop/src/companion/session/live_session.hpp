// The live observation session as the web front end steers it: open with a manifest, push every
// state change, close. The texts are kept in BleBridgeState so that the handshake can replay them
// after a reconnect, and a sleep guard keeps the computer awake while a session is open. Called on
// the task runtime; several may run at once (each slot is locked alone).
#pragma once

#include "companion/protocol/manifest.hpp"
#include "companion/protocol/state_message.hpp"
#include "core/app_handle.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace palisor {
struct BleBridgeState;
}

namespace palisor::companion {

inline constexpr std::string_view kSleepGuardEvent = "companion:sleep_guard";
inline constexpr std::string_view kSleepGuardReason = "Palisor live Companion observation";
// Longer session tokens are refused: the token is copied into every state message and clip key.
inline constexpr std::size_t kMaxSessionTokenBytes = 1024;
inline constexpr std::string_view kCloseSessionLine = R"({"type":"close_session"})";
inline constexpr std::string_view kVoiceRetryUnsupported = "Voice connection retry is not supported on this platform";

// Asks the driver to start the helper.
std::expected<void, std::string> ensure_bridge(BleBridgeState& bridge);

// Checks the manifest, stores the live session (kept also when a later send fails), takes the
// sleep guard, starts the helper and the watchdog, and sends the manifest sealed as
// "open_session".
std::expected<void, std::string> open_live_session(const AppHandle& app, BleBridgeState& bridge,
                                                   const Manifest& manifest);

// Stores the state text (the queued slot for "voice_status", else the last state) and sends it
// sealed; a "running" state carries the desktop's own last applied seq.
std::expected<void, std::string> update_live_state(BleBridgeState& bridge, StateBody body);

// Clears the session slots (keeping the final "ended" text for a replay), releases the sleep
// guard, tells the driver, sends the ended state and the close line.
std::expected<void, std::string> close_live_session(BleBridgeState& bridge);

// Takes the sleep guard if it is not held: "companion:sleep_guard" {"status":"held"} on success,
// {"status":"failed"} when it fails and had not failed before. Never fails the caller.
void acquire_sleep_guard(const AppHandle& app, BleBridgeState& bridge);

// Lets the computer sleep again; no event.
void release_sleep_guard(BleBridgeState& bridge);

// The bundle puller's view of the live session: while one is open the link is the session's.
void post_bundle_session_open(BleBridgeState& bridge, bool open);

}  // namespace palisor::companion
