/*
 * Holds the fixed list of voice models and answers lookups over it. The list is made once, on the
 * first call of voice_model_catalogue, from the built-in entries or from those handed to
 * install_voice_model_catalogue earlier; a flag under a mutex decides which of the two calls came
 * first. The lookups give pointers into the span they were passed, so a result lives only as long
 * as that storage. A defaulted catalogue argument counts as a first use too, so an installation
 * has to come before it.
 */
#include "voice/voice_model_catalogue.hpp"

#include "build_settings.hpp"

#include <fmt/format.h>

#include <mutex>
#include <optional>

namespace palisor::voice {
namespace {

constexpr std::string_view kWhisperRevision = "5359861c739e955e79d9a303bcbc70fb988958b1";
constexpr std::string_view kSortformerRevision = "a61d2818df4659c956b9661a9447f46e98c15126";
constexpr std::string_view kParakeetRevision = "0bbb45a3365852604aef28b538a8f066f4ccaa85";

// The primary URL takes only the last component of `filename`, while the mirror and the local
// folder keep the whole relative name: "whisper/ggml-small.en.bin" gives ".../ggml-small.en.bin"
// on the one and ".../voice/whisper/ggml-small.en.bin" on the other.
VoiceModelArtifact artifact(std::string_view repository, std::string_view revision, std::string_view filename,
                            std::string_view sha256, std::uint64_t size) {
  return VoiceModelArtifact{
      fmt::format("{}/{}/resolve/{}/{}", build::kPublicModelHost, repository, revision, artifact_file_name(filename)),
      fmt::format("{}/voice/{}", build::kModelMirror, filename), std::string(filename), std::string(sha256), size};
}

// The two flags that close an entry are windows, then macos. Only Whisper Medium.en and Parakeet
// set the first, so this build's "linux" is offered those two and macOS all four. Sizes and
// digests must belong to the pinned revision, since a download that differs in either is refused.
std::vector<VoiceModelSpec> build_catalogue() {
  const std::string whisper = fmt::format("{}/whisper.cpp", build::kWhisperModelAccount);
  const std::string sortformer = build::kSortformerModelRepo;
  const std::string parakeet = fmt::format("{}/parakeet-tdt-0.6b-v2-onnx", build::kParakeetModelAccount);
  std::vector<VoiceModelSpec> list;
  list.push_back({std::nullopt, "whisper-medium-en", "Whisper Medium.en",
                  "Full session transcription with word-level timestamps (~1.5 GB)", "long_form",
                  std::string(kWhisperRevision),
                  {artifact(whisper, kWhisperRevision, "whisper/ggml-medium.en.bin",
                            "cc37e93478338ec7700281a7ac30a10128929eb8f427dda2e865faa8f6da4356", 1533774781)},
                  true, true});
  list.push_back({std::nullopt, "whisper-small-en", "Whisper Small.en", "Voice-note transcription (~488 MB)",
                  "voice_notes", std::string(kWhisperRevision),
                  {artifact(whisper, kWhisperRevision, "whisper/ggml-small.en.bin",
                            "c6138d6d58ecc8322097e0f987c32f1be8bb0a18532a3f88f734d1bbf9c41e5d", 487614201)},
                  false, true});
  list.push_back({std::nullopt, "sortformer", "Sortformer", "Speaker diarization (~469 MB)", "diarization",
                  std::string(kSortformerRevision),
                  {artifact(sortformer, kSortformerRevision, "sortformer/diar_streaming_sortformer_4spk-v2.1.onnx",
                            "f010a62654fd6d2adb70166265df2e53f5a766e354d2cce152b4c7966a04d02d", 492243003)},
                  false, true});
  // The one entry with an export_dir: its files are published together as a folder, 652184014 +
  // 8998286 + 9384 = 661191684 bytes in all.
  list.push_back({"parakeet-tdt-v2-int8", "parakeet-tdt-v2-int8", "Parakeet TDT v2",
                  "Voice-note transcription (~661 MB)", "voice_notes", std::string(kParakeetRevision),
                  {artifact(parakeet, kParakeetRevision, "parakeet-tdt-v2-int8/encoder-model.int8.onnx",
                            "3e0581fda6ab843888b51e56d7ee78b6d5bc3237ec113af1f732d1d5286aa155", 652184014),
                   artifact(parakeet, kParakeetRevision, "parakeet-tdt-v2-int8/decoder_joint-model.int8.onnx",
                            "a449f49acd68979d418651dd2dcb737cc0f1bf0225e009e29ee326354edbf7d3", 8998286),
                   artifact(parakeet, kParakeetRevision, "parakeet-tdt-v2-int8/vocab.txt",
                            "ec182b70dd42113aff6c5372c75cac58c952443eb22322f57bbd7f53977d497d", 9384)},
                  true, true});
  return list;
}

}  // namespace

std::uint64_t VoiceModelSpec::size_bytes() const {
  std::uint64_t sum = 0;
  for (const auto& file : artifacts) sum += file.size_bytes;
  return sum;
}

namespace {

// The entries, fixed at their first use.
struct CatalogueSource {
  std::mutex mutex;
  bool taken = false;
  std::optional<std::vector<VoiceModelSpec>> installed;
};

CatalogueSource& catalogue_source() {
  static CatalogueSource source;
  return source;
}

}  // namespace

bool install_voice_model_catalogue(std::vector<VoiceModelSpec> entries) {
  CatalogueSource& source = catalogue_source();
  std::lock_guard lock(source.mutex);
  if (source.taken) return false;
  source.installed = std::move(entries);
  return true;
}

VoiceCatalogue voice_model_catalogue() {
  // The initializer of a function's static runs once even with concurrent callers, and the vector
  // is const afterwards, so the returned span is read without a lock.
  static const std::vector<VoiceModelSpec> catalogue = [] {
    CatalogueSource& source = catalogue_source();
    std::lock_guard lock(source.mutex);
    // Set under the lock that install_voice_model_catalogue takes: an installation either lands
    // before this and is used, or finds the flag set and is refused.
    source.taken = true;
    return source.installed ? std::move(*source.installed) : build_catalogue();
  }();
  return catalogue;
}

const VoiceModelSpec* find_voice_model(std::string_view id, VoiceCatalogue catalogue) {
  for (const auto& entry : catalogue)
    if (entry.id == id) return &entry;
  return nullptr;
}

bool supports_platform(const VoiceModelSpec& entry, std::string_view platform) {
  if (platform == "windows" || platform == kVoicePlatform) return entry.windows;
  if (platform == "macos") return entry.macos;
  return false;
}

std::vector<const VoiceModelSpec*> voice_models_for_platform(std::string_view platform, VoiceCatalogue catalogue) {
  std::vector<const VoiceModelSpec*> list;
  for (const auto& entry : catalogue)
    if (supports_platform(entry, platform)) list.push_back(&entry);
  return list;
}

// The result is a view into `filename` and must not outlive it. "a/b/" gives an empty name, which
// download_voice_model refuses.
std::string_view artifact_file_name(std::string_view filename) {
  const auto slash = filename.rfind('/');
  return slash == std::string_view::npos ? filename : filename.substr(slash + 1);
}

}  // namespace palisor::voice
