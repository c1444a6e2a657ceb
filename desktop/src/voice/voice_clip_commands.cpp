/*
 * Binds the clip routine to the running application. The handler hands its arguments to a job on
 * the blocking pool, which checks the temporary folder, wires clock, files, voice program and
 * event sink into the ports and starts the routine. The job may end while the transcription is
 * still under way, so what the later answer needs is captured by value.
 */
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
  // The decoding runs on the blocking pool; the transcription waits for its turn at the voice
  // program holding no thread and answers from its exchange.
  list.push_back(make_deferred_command(
      "process_voice_clip",
      [](Completion<std::string> done, std::uint32_t clip_id, std::string data, std::string model_dir,
         std::optional<std::uint64_t> gatt_ms, std::shared_ptr<VoiceClipState> clip_state,
         std::shared_ptr<VoiceSidecarState> voice_state, AppHandle& app) {
        (void)app.runtime().spawn_blocking(
            [done, clip_id, data = std::move(data), model_dir = std::move(model_dir), gatt_ms, clip_state, voice_state,
             app] {
              auto temp_folder = checked_voice_temp_folder(model_dir);
              // A refused folder answers the command at once, before the clip is decoded or its
              // state touched.
              if (!temp_folder) return (void)done.answer(std::unexpected(std::move(temp_folder.error())));
              // With `diagnostics` and `decode` empty, the routine writes its entry line to stderr
              // and decodes with decode_voice_clip.
              const VoiceClipPorts ports{
                  .clock = app.runtime().clock(),
                  .files = fs::real_fs(),
                  .transcribe =
                      [voice_state, runtime = app.runtime_ptr()](const std::filesystem::path& wav,
                                                                 std::string_view model, ShortDone transcribed) {
                        // `model` is only a view; the request gets a string of its own that lasts
                        // through its attempts.
                        voice_invoke_with_respawn(voice_state, runtime, wav, std::string(model), voice_clip_limits(),
                                                  std::move(transcribed));
                      },
                  .emit = [app](const OrderedJson& payload) { (void)app.emit(std::string(kVoiceTranscriptEvent), payload); },
                  .diagnostics = {},
                  .decode = {},
              };
              // The callback holds `clip_state` because the routine keeps a mere reference to it
              // until the transcript arrives.
              process_voice_clip(VoiceClipRequest{clip_id, data, model_dir, gatt_ms}, *temp_folder, *clip_state, ports,
                                 [done, clip_state](VoiceClipOutcome transcript) { done.answer(std::move(transcript)); });
            },
            "command process_voice_clip");
      },
      Integer<std::uint32_t>{"clipId"}, Text{"data"}, PathText{"modelDir"}, OptionalInteger<std::uint64_t>{"gattMs"},
      State<VoiceClipState>{}, State<VoiceSidecarState>{}, App{}));
  return list;
}

}  // namespace palisor::voice
