// The interview conversion as its command runs it (convert_interview_audio_in_turn), on a runtime
// of its own, with the answer waited for on the calling thread; `keep` as the command's (empty:
// always kept).
#pragma once

#include "interviews/audio_conversion.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace palisor::testing {

std::expected<std::string, std::string> convert_and_wait(const interviews::ConversionRequest& request,
                                                         const interviews::AudioConverter& converter,
                                                         const std::filesystem::path& program_data_dir,
                                                         fs::FsOps& fs = fs::real_fs(),
                                                         interviews::ConversionKeep keep = {});

}  // namespace palisor::testing
