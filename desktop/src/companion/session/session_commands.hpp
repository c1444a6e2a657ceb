// The live-session commands of the web front end: companion_ensure_bridge, companion_open_session,
// companion_update_state, companion_close_session and companion_retry_voice_connection.
#pragma once

#include "companion/protocol/manifest.hpp"
#include "core/command.hpp"

#include <vector>

namespace palisor::companion {

std::vector<command::CommandSpec> session_commands();

}  // namespace palisor::companion

namespace palisor {
// The `manifest` argument of companion_open_session.
template <>
std::expected<companion::Manifest, std::string> read_record<companion::Manifest>(Json&& value);
}  // namespace palisor
