// The event "companion:cmd": a phone message that the bridge let through, handed to every window
// of the web front end with the message written back as one JSON object. Called on the bridge's
// helper-link reader, one message at a time, so events leave in the order they were accepted.
#pragma once

#include "companion/protocol/command.hpp"
#include "core/app_handle.hpp"
#include "core/json.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace palisor::companion {

inline constexpr std::string_view kCompanionCmdEvent = "companion:cmd";

// The event's payload: "v", then "seq", "ts_ms" and "session_token" when present, "cmd" with the
// kind's name, then the kind's fields in declaration order; absent optional fields are left out,
// never written as null, and an empty "capabilities" is left out too. Enumerations are written by
// name, integers as JSON integers.
OrderedJson companion_cmd_payload(const Command& command);

// Emits "companion:cmd" with the payload to every window; answers the shell's error when the event
// could not be sent.
std::expected<void, std::string> emit_companion_cmd(const AppHandle& app, const Command& command);

}  // namespace palisor::companion
