// Conversion of an imported interview recording into the managed form: a WAVE file of 32-bit
// little-endian float samples at 16000 Hz, one channel, named "interview_<id>.wav" in the folder
// "interviews" of the program's managed data folder ("palisor-data" inside its data folder).
// The converter (Debian's ffmpeg at a fixed path) writes a staging file that the sweep never
// matches; only a successful run is renamed over the final name, so a failed or repeated
// conversion never removes an earlier complete recording. Conversions for one interview id run one
// after the other. Blocks its thread for the converter's run: call it from the blocking pool.
#pragma once

#include "platform/fs/fs_ops.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::interviews {

inline constexpr std::string_view kConversionLogTarget = "palisor_lib::interview_audio";
inline constexpr std::string_view kTookTooLong = "The audio file took too long to convert. Try importing it again.";
inline constexpr std::string_view kCouldNotConvert = "The audio file could not be converted. Try another audio file.";

// The program that converts and how long one run may take.
struct AudioConverter {
  std::filesystem::path program;  // absolute; never looked up on PATH
  std::chrono::milliseconds time_limit{std::chrono::seconds(300)};
};

// The converter of this build: ffmpeg at the path fixed when the program was built, 300 s.
AudioConverter build_audio_converter();

// The converter's arguments (after argv[0]) for one source and one output file.
std::vector<std::string> converter_arguments(const std::filesystem::path& source, const std::filesystem::path& output);

struct ConversionRequest {
  std::string src_path;
  std::string interview_id;
  std::string app_data_dir;
};

// Converts the recording and answers the output path, or the failure's message text.
// `program_data_dir` is the program's own data folder; `app_data_dir` must name its
// "palisor-data" folder (compared after resolving both), else nothing is created.
std::expected<std::string, std::string> convert_interview_audio(const ConversionRequest& request,
                                                                const AudioConverter& converter,
                                                                const std::filesystem::path& program_data_dir,
                                                                fs::FsOps& fs = fs::real_fs());

}  // namespace palisor::interviews
