// Long-form transcription: each run starts a voice program of its own, sends one "transcribe",
// passes its progress to the pages as "audio-sidecar://progress", delivers the transcript as
// "audio-sidecar://complete" and asks the program to end. One run at a time (AudioSidecarState);
// cancel_transcription kills the running child, and so does the program's stop. Blocking calls:
// run them on the blocking pool.
#pragma once

#include "core/app_handle.hpp"
#include "child_io/line_source.hpp"
#include "voice/audio_sidecar_state.hpp"
#include "voice/voice_response.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::voice {

inline constexpr std::string_view kProgressEvent = "audio-sidecar://progress";
inline constexpr std::string_view kCompleteEvent = "audio-sidecar://complete";
inline constexpr std::string_view kErrorEvent = "audio-sidecar://error";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kAlreadyRunning = "transcription already running";
inline constexpr std::string_view kStoppedEarly =
    "Transcription stopped before a transcript was ready. Retry transcription.";

struct TranscriptionRequest {
  std::string audio_path;
  std::string model_dir;
  std::optional<std::string> sortformer_path;
};

// Puts `child` into the empty slot (true); a filled slot is left alone (false).
bool store_transcription_child(AudioSidecarState& state, const std::shared_ptr<process::LongLivedChild>& child);

// The payloads of the complete and error events, emitted to every window; a failed emit is dropped.
void emit_transcription_complete(const AppHandle& app, const Transcript& transcript);
void emit_transcription_error(const AppHandle& app, std::string_view message);

// Reads the child's replies until the transcript (success), an "error" reply (its message) or the
// end of the output (kStoppedEarly; a line over 64 MiB counts as the end). Progress replies
// become progress events; a line that does not decode is reported as "[audio_sidecar] parse
// error: {error} (line: {first 200 characters})" and passed over.
std::expected<void, std::string> drive_transcribe_frames(const AppHandle& app, child_io::LineSource& lines,
                                                         const VoiceSettings& settings);

// One whole run; nothing on success (the complete event sent), else the failure text.
std::expected<void, std::string> transcribe_audio(const AppHandle& app, AudioSidecarState& state,
                                                  const TranscriptionRequest& request);

// Takes the child out of the slot and kills and reaps it; nothing when no run holds one.
void cancel_transcription(AudioSidecarState& state, clock::Clock& clock);

}  // namespace palisor::voice
