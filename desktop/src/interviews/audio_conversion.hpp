// Conversion of an imported interview recording into the managed form: a WAVE file of 32-bit
// little-endian float samples at 16000 Hz, one channel, named "interview_<id>.wav" in the folder
// "interviews" of the program's managed data folder ("palisor-data" inside its data folder).
// The converter (Debian's ffmpeg at a fixed path) reads the source only through the file protocol
// and the demuxers of audio and MP4 files (no playlists, concatenation lists or pipes), and writes
// at most a fixed number of bytes into a staging file that the sweep never takes for a recording;
// only a successful run within that size is renamed over the final name, so a failed or repeated
// conversion never removes an earlier complete recording. Conversions for one interview id run one
// after the other, in the order they were asked for; one waiting for its turn holds no thread.
#pragma once

#include "core/runtime.hpp"
#include "platform/fs/fs_ops.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::interviews {

inline constexpr std::string_view kConversionLogTarget = "palisor_lib::interview_audio";
inline constexpr std::string_view kTookTooLong = "The audio file took too long to convert. Try importing it again.";
inline constexpr std::string_view kCouldNotConvert = "The audio file could not be converted. Try another audio file.";
inline constexpr std::string_view kTooLarge =
    "The audio file is too long to convert. Split the recording into shorter parts and import them one by one.";

// The demuxers the converter may use: audio files and the MP4 family. A demuxer whose name lists
// several formats ("mov,mp4,…") is admitted by any one of them.
inline constexpr std::string_view kSourceFormats =
    "mov,mp4,m4a,3gp,3g2,mj2,wav,w64,mp3,aac,flac,ogg,aiff,caf,amr,matroska,webm,wv,au";

// The most a converted recording may hold: four hours of 16 kHz mono 32-bit samples, plus room
// for the header. A run that reaches it fails and leaves no file.
inline constexpr std::uint64_t kMaxConvertedBytes = 4ull * 3600 * 16000 * 4 + 4096;

// The program that converts and how long one run may take.
struct AudioConverter {
  std::filesystem::path program;  // absolute; never looked up on PATH
  std::chrono::milliseconds time_limit{std::chrono::seconds(300)};
  std::uint64_t output_cap = kMaxConvertedBytes;  // bytes; an output of this size or more is refused
};

// The converter of this build: ffmpeg at the path fixed when the program was built, 300 s.
AudioConverter build_audio_converter();

// The converter's arguments (after argv[0]) for one source and one output file of at most
// `output_cap` bytes (the converter stops writing there).
std::vector<std::string> converter_arguments(const std::filesystem::path& source, const std::filesystem::path& output,
                                             std::uint64_t output_cap);

struct ConversionRequest {
  std::string src_path;
  std::string interview_id;
  std::string app_data_dir;
};

using ConversionDone = std::function<void(std::expected<std::string, std::string>)>;
// Asked once a recording is converted, before it takes its final name: whether its answer will
// reach the caller. When not (the program ended the call at its exit), the recording is removed
// instead of kept, so nothing is left that nobody was told of. Empty: always kept.
using ConversionKeep = std::function<bool()>;

// Converts the recording and answers the output path, or the failure's message text, holding no
// thread while it waits. `program_data_dir` is the program's own data folder; `app_data_dir` must
// name its "palisor-data" folder (compared after resolving both), else nothing is created. Its
// place in the id's queue is taken now (call it in the order the conversions were asked for), the
// checks run on `runtime`'s blocking pool (a failed one answers at once), and the conversion runs there once its
// turn has come. `done` gets the answer on a blocking thread, before the turn goes to the next
// conversion of the id. Answers false (and drops `done` unanswered, taking no place) when the
// runtime refuses the work; a turn that comes once the runtime refuses work drops `done` too.
// `label` names the jobs for a bounded shutdown; `keep` is asked before a converted recording is
// kept (ConversionKeep).
bool convert_interview_audio_in_turn(Runtime& runtime, ConversionRequest request, AudioConverter converter,
                                     std::filesystem::path program_data_dir, ConversionDone done,
                                     std::string label = {}, fs::FsOps& fs = fs::real_fs(), ConversionKeep keep = {});

}  // namespace palisor::interviews
