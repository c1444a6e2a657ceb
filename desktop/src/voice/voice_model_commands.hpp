// The voice-model commands of the web front end: check_audio_models and cancel_audio_download
// run as tasks, download_audio_models on the blocking pool.
#pragma once

#include "core/command.hpp"
#include "core/io_ports.hpp"

#include <vector>

namespace palisor::voice {

// The module's voice-model commands for the program's command table.
std::vector<command::CommandSpec> voice_model_commands(IoPorts io = {});

}  // namespace palisor::voice
