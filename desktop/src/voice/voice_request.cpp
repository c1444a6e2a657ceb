// The voice request encoder: an object whose members are added in the wire order, written
// compactly (write_json escapes as the voice program reads: short escapes, other control
// characters as \u00xx, UTF-8 passed through).
#include "voice/voice_request.hpp"

#include "core/json.hpp"

#include <type_traits>

namespace palisor::voice {

std::string serialize_voice_request(const VoiceRequest& request) {
  OrderedJson line = OrderedJson::object();
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, Ping>) {
          line["type"] = "ping";
        } else if constexpr (std::is_same_v<R, Shutdown>) {
          line["type"] = "shutdown";
        } else if constexpr (std::is_same_v<R, Preload>) {
          line["type"] = "preload";
          line["model_dir"] = r.model_dir;
          line["model_size"] = r.model_size;
        } else if constexpr (std::is_same_v<R, TranscribeShort>) {
          line["type"] = "transcribe_short";
          line["audio_path"] = r.audio_path;
          line["model_dir"] = r.model_dir;
          line["model_size"] = r.model_size;
        } else {
          static_assert(std::is_same_v<R, Transcribe>);
          line["type"] = "transcribe";
          line["audio_path"] = r.audio_path;
          line["model_dir"] = r.model_dir;
          if (r.sortformer_path) line["sortformer_path"] = *r.sortformer_path;
        }
      },
      request);
  return write_json(line);
}

}  // namespace palisor::voice
