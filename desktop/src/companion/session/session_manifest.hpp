// The session manifest as it goes to the phone when a live session opens: the front end's manifest
// with the desktop's capabilities and this computer's host name put in, written compactly in the
// fixed member order. Pure apart from the host-name port; any thread.
#pragma once

#include "companion/protocol/manifest.hpp"
#include "platform/sysinfo/host_name.hpp"

#include <optional>
#include <string>

namespace palisor::companion {

// The host name for "desktop_name": the source's bytes trimmed of White_Space at both ends;
// nothing when the source fails, the bytes are not UTF-8 or nothing is left after trimming.
std::optional<std::string> desktop_host_name(sysinfo::HostNameSource& source);

// The manifest text for the phone: the capabilities replaced by the five desktop capabilities, the
// desktop name by `host_name` (left out when none), then written member by member.
std::string write_session_manifest(Manifest manifest, std::optional<std::string> host_name);

}  // namespace palisor::companion
