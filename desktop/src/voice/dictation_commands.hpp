// The dictation command, transcribe_dictation: a recorded WAV in Base64 to its transcript by the
// resident voice program. On the blocking pool (the check reads and writes files, the request
// waits for the child); no database state.
#pragma once

#include "core/command.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::voice {

// "voice-temp" of the program's data folder, once `model_dir` is known to lie inside the managed
// model folder; the refusal text otherwise. For the commands of short recordings.
std::expected<std::filesystem::path, std::string> checked_voice_temp_folder(std::string_view model_dir);

std::vector<command::CommandSpec> dictation_commands();

}  // namespace palisor::voice
