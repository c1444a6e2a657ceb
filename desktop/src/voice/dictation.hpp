// Dictation: the check of a recorded WAV (16 kHz mono 16-bit, bounded, holding speech) that writes
// it to a private temporary file, the owner that removes that file, and the command's order of
// steps from the Base64 text to the transcript. Temporary recordings live in "voice-temp" of the
// data folder (0700, this user's), created exclusively, 0600, links not followed.
#pragma once

#include "platform/fs/fs_ops.hpp"
#include "voice/dictation_sweep.hpp"
#include "voice/voice_clip.hpp"

#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace palisor::voice {

inline constexpr std::size_t kMaxDictationWavBytes = 9764096;
inline constexpr std::size_t kMaxDictationBase64Len = 13018796;
inline constexpr std::size_t kSpeechWindowSamples = 480;
inline constexpr float kSpeechEnergyThreshold = std::bit_cast<float>(std::uint32_t{0x3C78B110});
inline constexpr std::size_t kMinSpeechWindows = 7;

// "voice-temp" inside `data_dir`, created 0700 when missing; refused unless it is a folder (not a
// link) owned by this user, and its mode set to 0700.
std::expected<std::filesystem::path, std::string> voice_temp_folder(const std::filesystem::path& data_dir,
                                                                    fs::FsOps& files = fs::real_fs());

// Creates "{stem}{n}.wav" in `folder` with the next n of `counter`, exclusively, 0600, a link not
// followed; a taken name moves on to the next n. Answers the open file.
fs::FsResult<fs::File> create_temp_recording(fs::FsOps& files, const std::filesystem::path& folder,
                                             std::string_view stem, std::atomic<std::uint64_t>& counter);

// Owns one temporary recording: removes it when dropped; a failed removal other than "already
// gone" is logged at Warn under `log_target` as "[{tag}] could not delete temp file {path}: {error}".
class TempRecording {
 public:
  // `tag` and `log_target` must outlive the owner (string literals).
  TempRecording(std::filesystem::path path, fs::FsOps& files, std::string_view tag, std::string_view log_target);
  TempRecording(TempRecording&& other) noexcept;
  TempRecording& operator=(TempRecording&&) = delete;
  ~TempRecording();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  fs::FsOps* files_;
  std::string_view tag_;
  std::string_view log_target_;
};

struct LoudWindow {
  bool found = false;
  std::size_t windows_before = 0;
};

// The first window of `kSpeechWindowSamples` whose energy (sum of (s / 32768)^2 in single precision,
// in order) reaches `threshold`; `samples` holds whole windows, a partial last window is ignored.
LoudWindow first_loud_window(std::span<const std::int16_t> samples, float threshold);

struct NoSpeech {};
struct DictationSpeech {
  TempRecording recording;
  std::uint64_t offset_ms = 0;
};
using DictationCheck = std::expected<std::variant<NoSpeech, DictationSpeech>, std::string>;

// Vets the recording and, when it holds speech, writes it byte for byte to a new temporary file
// "palisor_dictation_{pid}_{n}.wav" in `temp_folder`.
DictationCheck check_dictation_wav(std::vector<std::uint8_t> bytes, const std::filesystem::path& temp_folder,
                                   fs::FsOps& files = fs::real_fs());

// 30 s + 0.25 × min(duration, 305 s): the dictation's reply limit and budget.
std::chrono::nanoseconds dictation_time_limit(std::uint64_t duration_ms);

// The answer of a dictation: a transcript, or no speech.
struct DictationResult {
  std::optional<std::string> text;  // absent: no speech
};
std::string dictation_result_json(const DictationResult& result);

struct DictationRequest {
  std::string_view data;
  std::string_view model_dir;
  std::uint64_t duration_ms = 0;
  std::uint64_t start_delay_ms = 0;
  std::uint64_t mic_open_ms = 0;
};

// The transcription step: the recording's path, the model folder and the limit in; a transcript or
// an error text out through the callback, from any thread (the resident voice program with
// respawns in the program).
using ShortTranscriber =
    std::function<void(const std::filesystem::path&, std::string_view, std::chrono::nanoseconds, ShortDone)>;

using DictationOutcome = std::expected<DictationResult, std::string>;

// The dictation's steps in order: size, Base64, check, log line, transcription, removal. Answers
// through `done`: at once on this thread when the voice program is not asked, else from the
// transcriber's callback, the recording removed first. `files` must outlive the transcription.
void transcribe_dictation(const DictationRequest& request, const std::filesystem::path& temp_folder,
                          const ShortTranscriber& transcribe, std::function<void(DictationOutcome)> done,
                          fs::FsOps& files = fs::real_fs());

}  // namespace palisor::voice
