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
  if (auto inside = check_model_path("modelDir", model_dir, *data_dir); !inside) {
    return std::unexpected(std::move(inside.error()));
  }
  return voice_temp_folder(*data_dir);
}

std::vector<CommandSpec> dictation_commands() {
  std::vector<CommandSpec> list;
  list.push_back(make_command(
      "transcribe_dictation", Mode::TaskBlocking,
      [](std::string data, std::string model_dir, std::uint64_t duration_ms, std::uint64_t start_delay_ms,
         std::uint64_t mic_open_ms, std::shared_ptr<VoiceSidecarState> state,
         AppHandle& app) -> TextOutcome<OrderedJson> {
        auto temp_folder = checked_voice_temp_folder(model_dir);
        if (!temp_folder) return error_text(std::move(temp_folder.error()));
        const ShortTranscriber transcribe = [&](const std::filesystem::path& path, std::string_view model,
                                                std::chrono::nanoseconds limit) {
          return voice_invoke_with_respawn(*state, app.runtime(), path, model, ShortRequestLimits{limit, limit});
        };
        auto result = transcribe_dictation(
            DictationRequest{data, model_dir, duration_ms, start_delay_ms, mic_open_ms}, *temp_folder, transcribe);
        if (!result) return error_text(std::move(result.error()));
        return OrderedJson::parse(dictation_result_json(*result));
      },
      Text{"data"}, PathText{"modelDir"}, Integer<std::uint64_t>{"durationMs"}, Integer<std::uint64_t>{"startDelayMs"},
      Integer<std::uint64_t>{"micOpenMs"}, State<VoiceSidecarState>{}, App{}));
  return list;
}

}  // namespace palisor::voice
