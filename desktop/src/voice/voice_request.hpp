// The requests that this program writes to the voice program's standard input, one JSON object
// a line, and their encoder. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace palisor::voice {

struct Ping {};
// Asks the voice program to end; nothing answers it.
struct Shutdown {};
// Loads the recognition model of `model_size` from `model_dir`.
struct Preload {
  std::string model_dir;
  std::string model_size;
};
struct TranscribeShort {
  std::string audio_path;
  std::string model_dir;
  std::string model_size;
};
// A whole recording with the speakers told apart by the separation model, when one is given.
struct Transcribe {
  std::string audio_path;
  std::string model_dir;
  std::optional<std::string> sortformer_path;
};

using VoiceRequest = std::variant<Ping, Shutdown, Preload, TranscribeShort, Transcribe>;

// The request's line without its line end: "type" first, then the kind's members in their fixed
// order, every value a JSON string; "sortformer_path" only when given; no white space.
std::string serialize_voice_request(const VoiceRequest& request);

}  // namespace palisor::voice
