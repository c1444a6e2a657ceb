// The voice commands: preload_voice_model (the resident voice program), transcribe_audio and
// cancel_transcription (long-form). They take their own state objects, never a database, so they
// work while the database is unavailable. All run on the blocking pool: they wait for children.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace palisor::voice {

std::vector<command::CommandSpec> voice_commands();

}  // namespace palisor::voice
