// A voice clip from the phone turned into text: the Base64 text decoded, the AAC decoded into a
// private temporary WAV of "voice-temp", the WAV transcribed by the resident voice program and
// removed, the transcript answered and sent as "companion:voice_transcript", with one timing line
// for each call. The decoding blocks (the command runs it on the blocking pool); the transcription
// answers through a callback. Calls may overlap.
#pragma once

#include "core/json.hpp"
#include "platform/clock/clock.hpp"
#include "platform/fs/fs_ops.hpp"
#include "voice/clip_decoding.hpp"
#include "voice/voice_clip.hpp"
#include "voice/voice_clip_state.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace palisor::voice {

// The Base64 length of 1048576 bytes, the largest audio transfer of the phone link.
inline constexpr std::size_t kMaxVoiceClipBase64Len = 1398104;
inline constexpr std::string_view kVoiceTranscriptEvent = "companion:voice_transcript";

// Where one clip's time went, in whole milliseconds.
struct VoiceClipTiming {
  std::optional<std::uint64_t> gatt_ms;
  std::optional<std::uint64_t> model_load_ms;
  std::optional<std::uint64_t> wav_load_ms;
  std::optional<std::uint64_t> infer_ms;
  std::string engine;
  std::uint64_t b64_ms = 0;
  std::uint64_t decode_ms = 0;
  std::uint64_t sidecar_ms = 0;
  std::uint64_t total_ms = 0;
};

// The timing line: one Info record of "palisor_lib::voice_clip"; "overhead" is the call's
// measured time less the voice program's own figures, signed.
void log_voice_clip_timing(std::uint32_t clip_id, const VoiceClipTiming& timing);

// The process-wide number of the next clip file, taken once by each clip that passes Base64
// decoding (a name already taken takes the next one).
std::atomic<std::uint64_t>& voice_clip_sequence();

struct VoiceClipRequest {
  std::uint32_t clip_id = 0;
  std::string_view data;
  std::string_view model_dir;
  std::optional<std::uint64_t> gatt_ms;
};

// What a clip's processing uses of the outside world; the command passes the program's own.
struct VoiceClipPorts {
  const clock::Clock& clock;
  fs::FsOps& files;
  // The WAV's path and the model folder in; the transcription (or an error text) out through the
  // callback, from any thread.
  std::function<void(const std::filesystem::path&, std::string_view, ShortDone)> transcribe;
  // Sends the event's payload; its failure is ignored.
  std::function<void(const OrderedJson&)> emit;
  // The entry line and the skipped-frame lines; empty: the program's standard error.
  ClipDiagnostics diagnostics;
  // The decoder; empty: decode_voice_clip.
  std::function<std::expected<void, std::string>(std::span<const std::uint8_t>, const std::filesystem::path&)>
      decode;
};

using VoiceClipOutcome = std::expected<std::string, std::string>;

// The steps of one clip in order, answered through `done` (at once on a failure before the
// transcription, else from the transcriber's callback). `temp_folder` is the private "voice-temp"
// folder; the clip's WAV is removed on every road, before the answer. `state` and what `ports`
// refers to must outlive the transcription.
void process_voice_clip(const VoiceClipRequest& request, const std::filesystem::path& temp_folder,
                        VoiceClipState& state, const VoiceClipPorts& ports,
                        std::function<void(VoiceClipOutcome)> done);

}  // namespace palisor::voice
