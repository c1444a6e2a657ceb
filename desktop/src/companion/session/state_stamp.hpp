// The state message as the live session sends it: stamped with the open session's token and the
// next state revision of BleBridgeState, or unstamped while no session is open. Takes the bridge's
// locks one at a time; any thread.
#pragma once

#include "companion/protocol/state_message.hpp"

#include <expected>
#include <string>

namespace palisor {
struct BleBridgeState;
}

namespace palisor::companion {

// The message for the phone. With a live session token: stamped with "session_token" and the
// next state revision, taken under the counter's lock, which is held until the text is written;
// "state revision exhausted" at the largest revision (the counter keeps it). Without a token:
// unstamped, the counter untouched.
std::expected<std::string, std::string> build_state_message(BleBridgeState& bridge, const StateUpdate& update);

}  // namespace palisor::companion
