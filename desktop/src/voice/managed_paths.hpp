// Where the voice commands' paths may point: model folders and the speaker-separation model
// inside "palisor-data/audio-models" of the program's data folder, recordings as regular files
// inside "palisor-data"; links are followed before the comparison, so a link out is refused.
// File-system reads only; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace palisor::voice {

// Nothing when `value` (absolute) resolves inside "palisor-data/audio-models" of `data_dir` (the
// folder itself included); else "{key} must be inside palisor-data/audio-models".
std::expected<void, std::string> check_model_path(std::string_view key, std::string_view value,
                                                  const std::filesystem::path& data_dir);

// Nothing when `value` (absolute) resolves to a regular file inside "palisor-data" of `data_dir`;
// else "audioPath must be a file inside palisor-data".
std::expected<void, std::string> check_audio_path(std::string_view value, const std::filesystem::path& data_dir);

}  // namespace palisor::voice
