#include "voice/voice_clip_commands.hpp"

#include "voice/dictation_commands.hpp"
#include "voice/voice_clips.hpp"
#include "voice/voice_sidecar_state.hpp"

#include <cstdint>
#include <optional>

namespace palisor::voice {

using namespace command;

std::vector<CommandSpec> voice_clip_commands() {
  std::vector<CommandSpec> list;
  list.push_back(make_command(
      "process_voice_clip", Mode::TaskBlocking,
      [](std::uint32_t clip_id, std::string data, std::string model_dir, std::optional<std::uint64_t> gatt_ms,
         std::shared_ptr<VoiceClipState> clip_state, std::shared_ptr<VoiceSidecarState> voice_state,
         AppHandle& app) -> TextOutcome<std::string> {
        auto temp_folder = checked_voice_temp_folder(model_dir);
        if (!temp_folder) return error_text(std::move(temp_folder.error()));
        const VoiceClipPorts ports{
            .clock = app.runtime().clock(),
            .files = fs::real_fs(),
            .transcribe =
                [&](const std::filesystem::path& wav, std::string_view model) {
                  return voice_invoke_with_respawn(*voice_state, app.runtime(), wav, model, voice_clip_limits());
                },
            .emit = [&](const OrderedJson& payload) { (void)app.emit(std::string(kVoiceTranscriptEvent), payload); },
            .diagnostics = {},
            .decode = {},
        };
        auto transcript =
            process_voice_clip(VoiceClipRequest{clip_id, data, model_dir, gatt_ms}, *temp_folder, *clip_state, ports);
        if (!transcript) return error_text(std::move(transcript.error()));
        return std::move(*transcript);
      },
      Integer<std::uint32_t>{"clipId"}, Text{"data"}, PathText{"modelDir"}, OptionalInteger<std::uint64_t>{"gattMs"},
      State<VoiceClipState>{}, State<VoiceSidecarState>{}, App{}));
  return list;
}

}  // namespace palisor::voice
