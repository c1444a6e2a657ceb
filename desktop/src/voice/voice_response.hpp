// The replies that the voice program writes to its standard output, one JSON object a line,
// and their decoder. Pure functions, safe from any thread; a decoded reply owns its texts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace palisor::voice {

// One stretch of speech by one speaker of a finished transcription.
struct Segment {
  std::uint64_t speaker_id = 0;
  std::string label;  // empty when the reply gave none
  std::string text;
  double start_sec = 0;  // seconds from the start of the recording
  double end_sec = 0;
  bool operator==(const Segment&) const = default;
};

// One speaker's speaking time over a finished transcription.
struct TalkTime {
  std::uint64_t speaker_id = 0;
  std::optional<std::string> label;
  double total_seconds = 0;
  double percentage = 0;
  bool operator==(const TalkTime&) const = default;
};

struct Hello {
  std::uint8_t protocol_version = 0;
  bool operator==(const Hello&) const = default;
};
struct Pong {
  bool operator==(const Pong&) const = default;
};
struct Ok {
  bool operator==(const Ok&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
struct PreloadReady {
  std::string model_size;
  std::uint64_t load_time_ms = 0;
  std::string engine;  // empty when the reply gave none
  bool operator==(const PreloadReady&) const = default;
};
struct ShortTranscript {
  std::string text;
  double duration_sec = 0;  // seconds of audio
  std::string engine;       // empty when the reply gave none
  std::optional<std::uint64_t> model_load_ms;
  std::optional<std::uint64_t> wav_load_ms;
  std::optional<std::uint64_t> infer_ms;
  bool operator==(const ShortTranscript&) const = default;
};
struct Progress {
  std::uint64_t chunks_done = 0;
  std::uint64_t chunks_total = 0;
  bool operator==(const Progress&) const = default;
};
struct Transcript {
  std::vector<Segment> segments;
  std::vector<TalkTime> talk_time;
  std::string full_transcript;
  double total_duration_sec = 0;
  bool operator==(const Transcript&) const = default;
};

// The variants in the order of their tags: "hello", "pong", "ok", "error", "preload_ready",
// "short_transcript", "progress", "transcript".
using Response = std::variant<Hello, Pong, Ok, Error, PreloadReady, ShortTranscript, Progress, Transcript>;

// Decodes one output line (without its line end) by the rules of the inference program's
// decoder (sidecar/sidecar_message.hpp): the same envelope, value and error texts, here with the
// eight tags above. A list is read whole or the reply fails.
std::expected<Response, std::string> read_voice_response(std::string_view line);

}  // namespace palisor::voice
