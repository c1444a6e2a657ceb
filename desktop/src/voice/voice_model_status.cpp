/*
 * Builds the status answer in separate passes over the folder: four fixed ids first, then the
 * models the platform is offered, then the bytes still to fetch. Nothing is locked between the
 * passes, so during a download the fields may reflect different moments.
 */
#include "voice/voice_model_status.hpp"

#include "voice/voice_model_presence.hpp"

namespace palisor::voice {

OrderedJson check_audio_models(const std::filesystem::path& folder, fs::FsOps& files, std::string_view platform,
                               VoiceCatalogue catalogue) {
  // Looks in the whole catalogue, whatever the platform: a model that is not offered here can
  // still be reported as present. An id the catalogue lacks is absent.
  auto present = [&](std::string_view id) {
    const VoiceModelSpec* entry = find_voice_model(id, catalogue);
    return entry != nullptr && is_voice_model_present(folder, *entry, files);
  };
  const bool whisper = present("whisper-medium-en");
  const bool whisper_small = present("whisper-small-en");
  const bool sortformer = present("sortformer");
  const bool parakeet = present("parakeet-tdt-v2-int8");

  const auto supported = voice_models_for_platform(platform, catalogue);
  OrderedJson models = OrderedJson::array();
  // Stays true when the platform is offered no model.
  bool all_ready = true;
  for (const VoiceModelSpec* entry : supported) {
    OrderedJson item = OrderedJson::object();
    item["id"] = entry->id;
    item["label"] = entry->label;
    item["description"] = entry->description;
    item["size_bytes"] = entry->size_bytes();
    const bool ready = is_voice_model_present(folder, *entry, files);
    item["ready"] = ready;
    item["role"] = entry->role;
    all_ready = all_ready && ready;
    models.push_back(std::move(item));
  }
  // Tested once more, as its own pass: a download may publish a model between the passes.
  std::uint64_t remaining = 0;
  // A missing model counts with all its files: Parakeet lacking only its vocabulary still adds
  // 661191684 bytes.
  for (const VoiceModelSpec* entry : supported)
    if (!is_voice_model_present(folder, *entry, files)) remaining += entry->size_bytes();

  OrderedJson status = OrderedJson::object();
  status["whisper"] = whisper;
  status["whisper_small_en"] = whisper_small;
  status["sortformer"] = sortformer;
  status["parakeet"] = parakeet;
  status["voice_ready"] = parakeet;
  // Parakeet goes before Whisper Small.en; with neither the value is null.
  status["voice_engine"] = parakeet ? OrderedJson("parakeet") : whisper_small ? OrderedJson("whisper") : OrderedJson();
  status["voice_model_id"] = "parakeet-tdt-v2-int8";
  status["long_form_ready"] = whisper;
  status["all_required_ready"] = all_ready;
  status["models"] = std::move(models);
  status["download_total_bytes"] = remaining;
  status["platform_supported"] = true;
  status["diarization_supported"] = false;
  return status;
}

}  // namespace palisor::voice
