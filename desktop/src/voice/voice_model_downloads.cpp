/*
 * Runs one download of voice models from the folder check to the last published model. A run
 * registers a cancel flag in the shared state, selects the models that are missing, then gives
 * each a fresh staging folder and hands it to download_voice_model. The cancel command and the
 * program's stop both act through that flag, which the run and its transfers poll. The
 * registration is undone on every return, so a failed run does not block the next one.
 */
#include "voice/voice_model_downloads.hpp"

#include "core/app_identity.hpp"
#include "core/owned_folder.hpp"
#include "models/download_state.hpp"
#include "voice/parakeet_integrity.hpp"
#include "voice/voice_model_presence.hpp"
#include "voice/voice_model_transfer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace palisor::voice {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kDownloadLogTarget = "palisor_lib::model_manager";

// Clears the state's flag when it is still this run's own.
class Registration {
 public:
  Registration(AudioDownloadState& state, std::shared_ptr<Poisonable<bool>> flag)
      : state_(state), flag_(std::move(flag)) {}
  // Compares the pointers under the lock, so a flag that another run registered is left alone.
  ~Registration() {
    std::lock_guard guard(state_.lock);
    if (state_.active_cancel == flag_) state_.active_cancel.reset();
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  AudioDownloadState& state_;
  std::shared_ptr<Poisonable<bool>> flag_;
};

// Removes the model's staging folder when it holds only what the download puts there; anything
// else leaves it whole with a Warn line (a folder left so makes the download's creation of its
// staging fail). A failure to remove is not reported.
void clear_model_staging(fs::File& staging_root, const stdfs::path& staging, const VoiceModelSpec& entry,
                         fs::FsOps& files) {
  (void)owned_folder::remove_own_folder_at(files, staging_root, entry.id, model_folder_names(entry), staging,
                                           kDownloadLogTarget);
}

// Compares whole path components, so "audio-models-old" is not inside "audio-models"; the root
// itself counts as inside.
bool within(const stdfs::path& path, const stdfs::path& root) {
  auto [root_end, path_at] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
}

}  // namespace

http_client::ClientOptions voice_client_options() {
  auto options = http_client::base_client_builder();
  options.https_only = true;
  options.connect_timeout = std::chrono::seconds(20);
  options.read_timeout = std::chrono::seconds(60);
  options.receive_buffer = 512 * 1024;
  return options;
}

// A relative path is refused because its meaning would depend on the working directory. Each
// failure gives the same text.
std::expected<stdfs::path, std::string> resolve_audio_models_dir(std::string_view dir, const IoPorts& io) {
  const std::string refusal = "audioModelsDir must be inside palisor-data/audio-models";
  const stdfs::path given(dir);
  if (!given.is_absolute()) return std::unexpected(refusal);
  auto data = app_identity::app_data_dir(io.env);
  if (!data) return std::unexpected(refusal);
  std::error_code error;
  const stdfs::path root = stdfs::weakly_canonical(*data, error) / "palisor-data" / "audio-models";
  if (error) return std::unexpected(refusal);
  // Resolves the part that exists and normalises the rest, so the folder need not exist yet. Links
  // in the given path are followed before the comparison, so one that leads out of the root is
  // refused.
  stdfs::path resolved = stdfs::weakly_canonical(given, error);
  if (error) return std::unexpected(refusal);
  // A trailing "/" leaves an empty last component; it is dropped so that the result names the
  // folder itself.
  if (!resolved.has_filename()) resolved = resolved.parent_path();
  if (!within(resolved, root)) return std::unexpected(refusal);
  return resolved;
}

std::expected<void, std::string> download_audio_models(const VoiceDownloadEnv& env, std::string_view models_dir,
                                                       const std::optional<std::vector<std::string>>& model_ids,
                                                       AudioDownloadState& state) {
  auto flag = std::make_shared<Poisonable<bool>>(false);
  {
    // Test and registration share one lock, so two calls cannot both find the state free.
    // Registering before the other checks lets a cancel that arrives during them take effect.
    std::lock_guard guard(state.lock);
    if (state.active_cancel) return std::unexpected("audio model download already in progress");
    state.active_cancel = flag;
  }
  Registration registration(state, flag);
  // The program's stop cancels the run as cancel_audio_download does (a stop asked before it
  // began sets the flag at once).
  const models::CancelOnStop stop(env.app.runtime().stop_token(), flag);
  auto folder = resolve_audio_models_dir(models_dir, env.io);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto client = http_client::build_client(env.client);
  if (!client) return std::unexpected(std::move(client.error()));

  const auto supported = voice_models_for_platform(env.platform, env.catalogue);
  std::vector<const VoiceModelSpec*> selected;
  if (model_ids) {
    // One unknown id refuses the whole run before anything is transferred.
    for (const auto& id : *model_ids) {
      if (std::none_of(supported.begin(), supported.end(), [&](const VoiceModelSpec* e) { return e->id == id; }))
        return std::unexpected(fmt::format("unknown or unsupported audio model id: {}", id));
    }
    // Walking the catalogue rather than the given ids keeps its order and makes a repeated id
    // count once. An empty list selects nothing, and the run succeeds.
    for (const VoiceModelSpec* entry : supported)
      if (std::find(model_ids->begin(), model_ids->end(), entry->id) != model_ids->end()) selected.push_back(entry);
  } else {
    selected = supported;
  }
  // Done before the sum, so the progress total covers only what will be transferred. This also
  // makes a repeated run pass over the models an interrupted one had published.
  std::erase_if(selected, [&](const VoiceModelSpec* entry) { return is_voice_model_present(*folder, *entry, env.io.fs); });

  std::uint64_t total = 0;
  for (const VoiceModelSpec* entry : selected) total += entry->size_bytes();
  std::uint64_t completed = 0;
  std::optional<fs::File> staging_root;
  for (const VoiceModelSpec* entry : selected) {
    if (models::is_cancel_requested(*flag)) return std::unexpected("cancelled");
    // The staging folder is the program's own: a link in its place is set aside, never followed,
    // and each model's staging is cleared below its open descriptor.
    if (!staging_root) {
      auto opened = owned_folder::open_owned_folder(env.io.fs, *folder / kStagingFolder, true,
                                                    {"a folder of model downloads", kDownloadLogTarget});
      if (!opened) return std::unexpected("create model staging directory: " + os_error_text(opened.error()));
      staging_root = std::move(*opened);
    }
    const stdfs::path staging = *folder / kStagingFolder / entry->id;
    // Clears what an interrupted run may have left, since the folder is created anew just below.
    clear_model_staging(*staging_root, staging, *entry, env.io.fs);
    if (auto made = env.io.fs.create_folder_at(*staging_root, entry->id, 0700); !made)
      return std::unexpected("create model staging directory: " + os_error_text(made.error()));
    auto downloaded = download_voice_model(VoiceTransfer{*folder, *entry, staging, completed, total, *flag, *client,
                                                         env.app, env.io, env.proxies, env.stall});
    // Comes before the result is looked at, so a failed or cancelled transfer is cleaned up as
    // well.
    clear_model_staging(*staging_root, staging, *entry, env.io.fs);
    if (!downloaded) return downloaded;
    // The next model's progress starts here: with Whisper Medium.en done and Parakeet to follow,
    // at 1533774781 of 2194966465 bytes.
    completed += entry->size_bytes();
  }
  return {};
}

void cancel_audio_download(AudioDownloadState& state) {
  // The shared pointer is copied under the state's lock and used after its release: the flag stays
  // alive if the run ends meanwhile, and the two locks are not held together.
  std::shared_ptr<Poisonable<bool>> flag;
  {
    std::lock_guard guard(state.lock);
    flag = state.active_cancel;
  }
  if (!flag) return;
  if (auto value = flag->lock()) **value = true;
}

}  // namespace palisor::voice
