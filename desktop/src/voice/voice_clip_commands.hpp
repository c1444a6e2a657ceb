// The command `process_voice_clip`: a clip from the phone in Base64, decoded and transcribed by
// the resident voice program, answered as text and as the event "companion:voice_transcript".
#pragma once

#include "core/command.hpp"

#include <vector>

namespace palisor::voice {

std::vector<command::CommandSpec> voice_clip_commands();

}  // namespace palisor::voice
