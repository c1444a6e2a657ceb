// The dictation command, transcribe_dictation: a recorded WAV in Base64 to its transcript by the
// resident voice program. On the blocking pool (the check reads and writes files, the request
// waits for the child); no database state.
#pragma once

#include "core/command.hpp"

#include <vector>

namespace palisor::voice {

std::vector<command::CommandSpec> dictation_commands();

}  // namespace palisor::voice
