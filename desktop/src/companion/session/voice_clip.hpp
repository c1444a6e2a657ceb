// A voice clip from the phone: the helper's "l2cap_audio" event, sealed by the phone under a key of
// its own for this clip (derived from the pairing key and the live session's token). It is taken
// only when it is the one clip announced with voice_clip_start for the open live session, and then
// handed to the front end as "companion:l2cap_audio". Runs on the helper's stdout reader and waits
// there for the pairing record.
#pragma once

#include "core/app_handle.hpp"
#include "core/json.hpp"

#include <string_view>

namespace palisor::companion {

inline constexpr std::string_view kClipReceivedEvent = "companion:l2cap_audio";

void accept_voice_clip(const AppHandle& app, const Json& event);

}  // namespace palisor::companion
