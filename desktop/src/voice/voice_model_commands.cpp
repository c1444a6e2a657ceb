/*
 * Binds the three voice-model commands to their functions, naming for each the run mode and the
 * web arguments or program state it receives. The download and cancel commands meet only in the
 * shared AudioDownloadState.
 */
#include "voice/voice_model_commands.hpp"

#include "core/app_handle.hpp"
#include "voice/voice_model_downloads.hpp"
#include "voice/voice_model_status.hpp"

namespace palisor::voice {

using namespace command;

std::vector<CommandSpec> voice_model_commands(IoPorts io) {
  std::vector<CommandSpec> list;
  // Each closure that touches files holds its own copy of `io`, so the commands do not depend on
  // this call's argument.
  list.push_back(make_command(
      "check_audio_models", Mode::Task,
      [io](std::string folder) -> SureOutcome<OrderedJson> { return check_audio_models(folder, io.fs); }, PathText{"audioModelsDir"}));
  list.push_back(make_command(
      "download_audio_models", Mode::TaskBlocking,
      [io](std::string folder, std::optional<std::vector<std::string>> ids, std::shared_ptr<AudioDownloadState> state,
           AppHandle& app) -> TextOutcome<void> {
        auto downloaded = download_audio_models(VoiceDownloadEnv{app, io}, folder, ids, *state);
        if (!downloaded) return error_text(std::move(downloaded.error()));
        return {};
      },
      PathText{"audioModelsDir"}, OptionalTextList{"modelIds"}, State<AudioDownloadState>{}, App{}));
  list.push_back(make_command(
      "cancel_audio_download", Mode::Task,
      [](std::shared_ptr<AudioDownloadState> state) -> SureOutcome<void> {
        // Only asks for the stop and answers at once; the download command itself later ends with
        // "cancelled".
        cancel_audio_download(*state);
        return {};
      },
      State<AudioDownloadState>{}));
  return list;
}

}  // namespace palisor::voice
