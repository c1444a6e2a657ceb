// The interview conversion as its command runs it (convert_interview_audio_in_turn), with the
// answer waited for on the calling thread; `keep` as the command's (empty: always kept). Without a
// runtime it runs on one of its own. Conversions that run at once share the program's one runtime,
// as in the program: an id's queue is closed at the stop of the runtime that made it.
#pragma once

#include "interviews/audio_conversion.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace palisor {
class Runtime;
}

namespace palisor::testing {

std::expected<std::string, std::string> convert_and_wait(Runtime& runtime, const interviews::ConversionRequest& request,
                                                         const interviews::AudioConverter& converter,
                                                         const std::filesystem::path& program_data_dir,
                                                         fs::FsOps& fs = fs::real_fs(),
                                                         interviews::ConversionKeep keep = {});

std::expected<std::string, std::string> convert_and_wait(const interviews::ConversionRequest& request,
                                                         const interviews::AudioConverter& converter,
                                                         const std::filesystem::path& program_data_dir,
                                                         fs::FsOps& fs = fs::real_fs(),
                                                         interviews::ConversionKeep keep = {});

}  // namespace palisor::testing
