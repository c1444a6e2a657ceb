/*
 * Connects the transcribe_dictation command to the dictation steps and the resident voice program.
 * The handler moves its arguments into a blocking job, which checks the model path, prepares the
 * temporary folder and runs the dictation with a transcriber bound to the shared sidecar state.
 * The answer goes through the completion, either from that job or later from the transcriber's
 * callback.
 */
#include "voice/dictation_commands.hpp"

#include "core/app_identity.hpp"
#include "voice/dictation.hpp"
#include "voice/managed_paths.hpp"
#include "voice/voice_sidecar_state.hpp"

#include <cstdint>

namespace palisor::voice {

using namespace command;

std::expected<std::filesystem::path, std::string> checked_voice_temp_folder(std::string_view model_dir) {
  auto data_dir = app_identity::app_data_dir();
  if (!data_dir) return std::unexpected(std::move(data_dir.error()));
  // The model path is checked before the folder is touched, so a refused path does not cause
  // "voice-temp" to be created.
  if (auto inside = check_model_path("modelDir", model_dir, *data_dir); !inside) {
    return std::unexpected(std::move(inside.error()));
  }
  return voice_temp_folder(*data_dir);
}

std::vector<CommandSpec> dictation_commands() {
  std::vector<CommandSpec> list;
  // The decoding and the check run on the blocking pool; the transcription waits for its turn at
  // the voice program holding no thread and answers from its exchange.
  list.push_back(make_deferred_command(
      "transcribe_dictation",
      [](Completion<OrderedJson> done, std::string data, std::string model_dir, std::uint64_t duration_ms,
         std::uint64_t start_delay_ms, std::uint64_t mic_open_ms, std::shared_ptr<VoiceSidecarState> state,
         AppHandle& app) {
        (void)app.runtime().spawn_blocking(
            [done, data = std::move(data), model_dir = std::move(model_dir), duration_ms, start_delay_ms, mic_open_ms,
             state, runtime = app.runtime_ptr()] {
              auto temp_folder = checked_voice_temp_folder(model_dir);
              // The job's own return value carries nothing back, so a refusal has to be answered
              // through the completion.
              if (!temp_folder) return (void)done.answer(std::unexpected(std::move(temp_folder.error())));
              // Holds the state and the runtime by value, since the transcription can go on after
              // this job has ended.
              const ShortTranscriber transcribe = [state, runtime](const std::filesystem::path& path,
                                                                   std::string_view model,
                                                                   std::chrono::nanoseconds limit,
                                                                   ShortDone transcribed) {
                // One limit serves as both the reply limit and the whole budget, so respawns get
                // no extra time. The model folder is copied into a string because the view points
                // into the job's own data.
                voice_invoke_with_respawn(state, runtime, path, std::string(model), ShortRequestLimits{limit, limit},
                                          std::move(transcribed));
              };
              // The request only views `data` and `model_dir`, which the job owns. That is enough,
              // as the views are not used after this call returns.
              transcribe_dictation(DictationRequest{data, model_dir, duration_ms, start_delay_ms, mic_open_ms},
                                   *temp_folder, transcribe, [done](DictationOutcome result) {
                                     if (!result) return (void)done.answer(std::unexpected(std::move(result.error())));
                                     // The text form is parsed back into ordered JSON, so
                                     // dictation_result_json alone decides the answer's shape and
                                     // "kind" stays ahead of "text".
                                     done.answer(OrderedJson::parse(dictation_result_json(*result)));
                                   });
            },
            "command transcribe_dictation");
      },
      Text{"data"}, PathText{"modelDir"}, Integer<std::uint64_t>{"durationMs"}, Integer<std::uint64_t>{"startDelayMs"},
      Integer<std::uint64_t>{"micOpenMs"}, State<VoiceSidecarState>{}, App{}));
  return list;
}

}  // namespace palisor::voice
