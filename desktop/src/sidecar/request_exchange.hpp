// One exchange with the inference program: the reply channel's receiving end is borrowed from
// the installed child (stamped with that child's generation), the replies that came while no
// request waited are dropped (one Info record with their count), the request line is queued, and the first final reply is awaited under an
// inactivity limit that every "token" and "progress" message renews. A time-out disposes of the
// child. Blocking: run it on the blocking pool.
#pragma once

#include "core/app_handle.hpp"
#include "sidecar/sidecar_process_state.hpp"
#include "sidecar/sidecar_request.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace palisor::sidecar {

inline constexpr std::string_view kExitedDuringRequest =
    "Local AI process exited unexpectedly. It will restart automatically on the next request.";
inline constexpr std::string_view kRequestTimedOut =
    "Sidecar response timeout (2 min). The Local AI process was restarted.";

// The first reply that is neither "token" nor "progress", or "Sidecar not running", "Failed to
// write to sidecar: …", kExitedDuringRequest or kRequestTimedOut (the child then killed and the
// run state stopped, announced with can_restart true; nothing starts a new child here).
std::expected<SidecarMessage, std::string> sidecar_request_timeout(SidecarProcessState& state, const AppHandle& app,
                                                                   const SidecarRequest& request);

}  // namespace palisor::sidecar
