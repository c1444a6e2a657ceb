#include "sidecar/model_removal.hpp"

#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "models/download_state.hpp"
#include "models/model_catalogue.hpp"
#include "models/model_list.hpp"
#include "models/models_folder.hpp"
#include "platform/fs/remove_tree.hpp"
#include "sidecar/generation_admission.hpp"
#include "sidecar/sidecar_state.hpp"

#include <fmt/format.h>

#include <optional>

namespace palisor::sidecar {

using namespace command;

void stop_sidecar_for_model_removal(SidecarProcessState& state, const AppHandle& app) {
  set_sidecar_state(state, app, SidecarRunState::Stopped, kStoppedForRemoval, true);
  std::shared_ptr<process::LongLivedChild> child;
  {
    TakenChild taken;
    {
      std::lock_guard lock(state.process_mutex);
      taken = take_sidecar_child(state.process);
    }
    child = std::move(taken.child);
  }  // the line queue and the reply channel's ends go here: the stdin writer ends
  state.pid.store(0);
  if (child) {
    if (!child->try_wait()) {
      if (state.settings.removal_kill != nullptr) (void)state.settings.removal_kill(*child);
      else (void)child->kill();
    }
    if (!child->wait(app.runtime().clock(), state.settings.removal_exit_wait)) {
      logging::warn(kSidecarManagerTarget, "[sidecar] did not exit within 5s of stop; removing its files may fail");
    }
    child.reset();
  }
  remove_sidecar_pid(state);
}

namespace {

// Deletes one file and answers the failure's text; a file that is not there counts as deleted.
std::expected<void, std::string> remove_file(const std::filesystem::path& path, const IoPorts& io) {
  auto removed = io.fs.remove(path);
  if (!removed && removed.error().error_number() != ENOENT) return std::unexpected(os_error_text(removed.error()));
  return {};
}

// The adapters folder opened from the opened models folder; nothing when it is not there.
std::expected<std::optional<fs::File>, fs::FsError> open_adapters(const std::filesystem::path& models_folder,
                                                                  const std::filesystem::path& adapters_folder,
                                                                  const IoPorts& io) {
  auto models = io.fs.open_folder(models_folder);
  if (!models) return std::unexpected(std::move(models.error()));
  fs::OpenOptions options;
  options.folder = true;
  options.read = true;
  options.write = false;
  options.create = false;
  auto adapters = io.fs.open_at(*models, adapters_folder.filename().string(), options);
  if (!adapters) {
    if (adapters.error().error_number() == ENOENT) return std::optional<fs::File>();
    return std::unexpected(std::move(adapters.error()));
  }
  return std::optional<fs::File>(std::move(*adapters));
}

}  // namespace

std::expected<void, std::string> delete_model(SidecarProcessState& state, models::AdapterFetchState& fetch,
                                              const AppHandle& app, std::string_view name, const IoPorts& io) {
  auto entry = models::find_catalogue_model(name);
  if (!entry) return std::unexpected(fmt::format("Unknown model: {}", name));
  if (entry->adapter) return std::unexpected(fmt::format("{} is an adapter; delete its base model to remove it", entry->name));

  const std::vector<models::ModelEntry> catalogue = models::model_catalogue();
  const std::vector<models::AdapterDef> adapters = models::registry_adapters();
  auto models_folder = models::ensure_models_dir(io);
  if (!models_folder) return std::unexpected(std::move(models_folder.error()));
  auto adapters_folder = models::adapters_dir(io);
  if (!adapters_folder) return std::unexpected(std::move(adapters_folder.error()));

  GenerationPermit generation = acquire_generation_permit(state);
  auto fetching = fetch.fetch_lock.try_acquire();
  if (!fetching) return std::unexpected(std::string(kDownloadInProgress));

  if (entry->gguf_file) {
    // A download of this model claims its file until its last checkpoint is written (after its
    // answer, when it was cancelled): the deletion waits for that within a bound, and refuses
    // while the download still runs, so no checkpoint outlives its partial file.
    std::optional<models::FileClaims::Claim> claim;
    if (auto downloads = app.try_state<models::DownloadState>()) {
      clock::Clock& clock = app.runtime().clock();
      const auto began = clock.now_steady();
      claim = downloads->file_claims->try_claim(*entry->gguf_file);
      while (!claim) {
        if (clock.now_steady() - began >= kDownloadEndWait) return std::unexpected(std::string(kModelDownloadRunning));
        clock.sleep_for(kDownloadEndPoll);
        claim = downloads->file_claims->try_claim(*entry->gguf_file);
      }
    }
    stop_sidecar_for_model_removal(state, app);
    const std::filesystem::path model_file = *models_folder / *entry->gguf_file;
    auto present = io.fs.exists(model_file);
    if (present && *present) {
      if (auto removed = io.fs.remove(model_file); !removed) {
        return std::unexpected(fmt::format("Failed to delete model: {}", os_error_text(removed.error())));
      }
    }
    std::filesystem::path partial = model_file;
    (void)remove_file(partial.replace_extension("gguf.part"), io);
    std::filesystem::path checkpoint = model_file;
    (void)remove_file(checkpoint.replace_extension("gguf.part.json"), io);
  }

  std::optional<std::optional<fs::File>> opened;  // the adapters folder, opened on first need
  for (const models::ModelEntry& composite : catalogue) {
    if (models::composite_base_model(composite, adapters) != entry->name) continue;
    if (!opened) {
      auto folder = open_adapters(*models_folder, *adapters_folder, io);
      if (!folder) return std::unexpected(fmt::format("Failed to delete adapter: {}", os_error_text(folder.error())));
      opened = std::move(*folder);
    }
    if (!*opened) continue;  // no adapters folder: nothing of any composite is there
    auto removed = fs::remove_tree_at(**opened, models::folder_name_of(composite.name), io.fs);
    if (!removed && removed.error().error_number() != ENOENT) {
      return std::unexpected(fmt::format("Failed to delete adapter: {}", os_error_text(removed.error())));
    }
  }
  return {};
}

std::vector<CommandSpec> model_removal_commands(IoPorts io) {
  std::vector<CommandSpec> list;
  list.push_back(make_command(
      "delete_model", Mode::TaskBlocking,
      [io](std::string name, AppHandle& app) -> TextOutcome<void> {
        auto state = app.try_state<SidecarProcessState>();
        auto fetch = app.try_state<models::AdapterFetchState>();
        if (!state || !fetch) return error_text(std::string("Model deletion is not available"));
        auto deleted = delete_model(*state, *fetch, app, name, io);
        if (!deleted) return error_text(std::move(deleted.error()));
        return {};
      },
      Text{"name"}, App{}));
  return list;
}

}  // namespace palisor::sidecar
