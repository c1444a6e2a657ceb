// One short transcription by the resident voice program, for dictation and voice clips: the
// child is started (and the model loaded) when none runs, the exchange waits its turn at the
// response fence holding no thread, and a child that is dead or unreachable is ended and
// replaced, at most three attempts within one time budget. Answers through a callback.
#pragma once

#include "core/runtime.hpp"
#include "voice/voice_sidecar_state.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::voice {

inline constexpr std::string_view kBlankAudio = "Blank audio — nothing to transcribe";

// The fields of the child's "short_transcript" reply, the text trimmed.
struct ShortTranscription {
  std::string text;
  std::optional<std::uint64_t> model_load_ms;  // this request's own load time when the reply has none or 0
  double duration_sec = 0;
  std::optional<std::uint64_t> wav_load_ms;
  std::optional<std::uint64_t> infer_ms;
  std::string engine;
  bool operator==(const ShortTranscription&) const = default;
};

// The two waits of one request: each reply line at most `reply_limit` (none: no limit), the
// whole request, respawns included, at most `budget`.
struct ShortRequestLimits {
  std::optional<clock::Duration> reply_limit;
  clock::Duration budget;
};
// A voice clip: 30 s a reply, 55 s in all.
ShortRequestLimits voice_clip_limits();
// Dictation: 30 s plus a quarter of the recording (counted at most up to 305 s) for both.
ShortRequestLimits dictation_limits(std::chrono::duration<double> recording);

// The text trimmed of Unicode white space at both ends.
std::string trim_unicode_space(std::string_view text);
// Whether a trimmed reply text holds nothing to keep: empty, or one bracketed tag ("[BLANK_AUDIO]",
// "[]") with no other "]" inside.
bool is_blank_transcript(std::string_view trimmed);

using ShortOutcome = std::expected<ShortTranscription, std::string>;
using ShortDone = std::function<void(ShortOutcome)>;

// Transcribes the audio file with the model of `model_dir` and answers through `done` (once,
// from the fence's lane or a worker of `runtime`, the fence released by then). Messages
// "[voice_clip] …" before each further attempt go to the voice settings' diagnostic sink. The
// request shares `runtime` (and so its clock) until it has answered. A preload that fails the
// request answers in the request's words: its time-outs as "Voice transcription timed out ({budget}s) …".
void voice_invoke_with_respawn(std::shared_ptr<VoiceSidecarState> state, std::shared_ptr<Runtime> runtime,
                               const std::filesystem::path& audio_path, std::string model_dir,
                               ShortRequestLimits limits, ShortDone done);

}  // namespace palisor::voice
