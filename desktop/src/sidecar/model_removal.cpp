#include "sidecar/model_removal.hpp"

#include "core/dispatcher.hpp"
#include "core/logging.hpp"
#include "core/owned_folder.hpp"
#include "core/runtime.hpp"
#include "models/download_state.hpp"
#include "models/model_catalogue.hpp"
#include "models/model_list.hpp"
#include "models/adapter_registry.hpp"
#include "models/models_folder.hpp"
#include "sidecar/control_commands.hpp"
#include "sidecar/generation_admission.hpp"
#include "sidecar/sidecar_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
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

// The model files lie in the models folder, reached by its path as the download reaches it; what
// is removed there goes through that open folder, and only while it is a regular file: a link or
// a folder of a model file's name is left with a Warn line, its sentence in `left`. Answers
// whether it was removed (false for nothing there too), or the failure's text.
std::expected<bool, std::string> remove_model_file(const std::filesystem::path& path, const IoPorts& io,
                                                   std::string* left = nullptr) {
  auto removed = owned_folder::remove_own_file(io.fs, path, kSidecarManagerTarget, left);
  if (!removed) {
    if (removed.error().error_number() == ENOENT) return false;
    return std::unexpected(os_error_text(removed.error()));
  }
  return *removed;
}

// What the download of a composite puts into its adapter folder: the adapter file of each of the
// adapter's arms, under the last part of its URL, and the temporary file it is fetched into.
owned_folder::OwnNames adapter_folder_names(const models::ModelEntry& composite,
                                            const std::vector<models::AdapterDef>& adapters) {
  std::vector<std::string> names;
  const models::AdapterDef* adapter =
      composite.adapter ? models::find_adapter_in(adapters, *composite.adapter) : nullptr;
  if (adapter != nullptr) {
    for (const auto* arm : {&adapter->gguf, &adapter->mlx}) {
      if (!*arm) continue;
      const std::string file(models::url_file_name((*arm)->artifact.url));
      names.push_back(file);
      names.push_back(file + std::string(models::kTunedDownloadSuffix));
    }
  }
  return [names = std::move(names)](std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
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

namespace {

// What the checks before the permit found: the catalogue entry and the folders it lives in.
struct DeletionPlan {
  models::ModelEntry entry;
  std::filesystem::path models_folder;
  std::filesystem::path adapters_folder;
};

// Every check that answers before the deletion waits for the permit.
std::expected<DeletionPlan, std::string> plan_deletion(std::string_view name, const IoPorts& io) {
  auto entry = models::find_catalogue_model(name);
  if (!entry) return std::unexpected(fmt::format("Unknown model: {}", name));
  if (entry->adapter) return std::unexpected(fmt::format("{} is an adapter; delete its base model to remove it", entry->name));
  auto models_folder = models::ensure_models_dir(io);
  if (!models_folder) return std::unexpected(std::move(models_folder.error()));
  auto adapters_folder = models::adapters_dir(io);
  if (!adapters_folder) return std::unexpected(std::move(adapters_folder.error()));
  return DeletionPlan{std::move(*entry), std::move(*models_folder), std::move(*adapters_folder)};
}

// The removals, under the generation permit, the fetch permit and the model file's claim (held by
// the caller throughout): the inference program stopped, then the model's files and the adapter
// folders of its composites.
std::expected<void, std::string> remove_planned(SidecarProcessState& state, const AppHandle& app,
                                                const DeletionPlan& plan, const IoPorts& io) {
  const models::ModelEntry& entry = plan.entry;
  const std::vector<models::ModelEntry> catalogue = models::model_catalogue();
  const std::vector<models::AdapterDef> adapters = models::registry_adapters();
  if (entry.gguf_file) {
    stop_sidecar_for_model_removal(state, app);
    const std::filesystem::path model_file = plan.models_folder / *entry.gguf_file;
    // A failed look counts as nothing there; a link, even a dangling one, is an entry there.
    if (io.fs.link_metadata(model_file)) {
      std::string left;
      auto removed = remove_model_file(model_file, io, &left);
      if (!removed) return std::unexpected(fmt::format("Failed to delete model: {}", removed.error()));
      if (!*removed && !left.empty()) return std::unexpected(fmt::format("Failed to delete model: {}", left));
    }
    std::filesystem::path partial = model_file;
    (void)remove_model_file(partial.replace_extension("gguf.part"), io);
    std::filesystem::path checkpoint = model_file;
    (void)remove_model_file(checkpoint.replace_extension("gguf.part.json"), io);
  }

  std::optional<std::optional<fs::File>> opened;  // the adapters folder, opened on first need
  for (const models::ModelEntry& composite : catalogue) {
    if (models::composite_base_model(composite, adapters) != entry.name) continue;
    if (!opened) {
      auto folder = open_adapters(plan.models_folder, plan.adapters_folder, io);
      if (!folder) return std::unexpected(fmt::format("Failed to delete adapter: {}", os_error_text(folder.error())));
      opened = std::move(*folder);
    }
    if (!*opened) continue;  // no adapters folder: nothing of any composite is there
    // Only what the download put there goes: a user's file in the folder, or a link in its place,
    // leaves it whole, and the deletion stops there as for any other failure.
    const std::string name = models::folder_name_of(composite.name);
    std::string left;
    auto removed = owned_folder::remove_own_folder_at(io.fs, **opened, name, adapter_folder_names(composite, adapters),
                                                      plan.adapters_folder / name, kSidecarManagerTarget, &left);
    if (!removed && removed.error().error_number() != ENOENT) {
      return std::unexpected(fmt::format("Failed to delete adapter: {}", os_error_text(removed.error())));
    }
    if (removed && !*removed) return std::unexpected(fmt::format("Failed to delete adapter: {}", left));
  }
  return {};
}

// One deletion on its way: what it deletes with, and its answer.
struct QueuedDeletion {
  std::shared_ptr<SidecarProcessState> state;
  std::shared_ptr<models::AdapterFetchState> fetch;
  AppHandle app;
  IoPorts io;
  DeletionDone done;
  std::string label;
};

void answer_deletion_refused(const QueuedDeletion& call) { call.done(std::unexpected(stopping_command_text("delete_model"))); }

// The fetch permit, as the fetch state's lock hands it out.
using FetchPermit = TurnQueue::Permit;

// One admitted deletion and what it holds until it answers, given back in this order: the model
// file's claim, the fetch permit, the generation permit.
struct AdmittedDeletion {
  std::shared_ptr<QueuedDeletion> call;
  DeletionPlan plan;
  GenerationPermit permit;
  std::optional<FetchPermit> fetching = {};
  std::optional<models::FileClaims::Claim> claim = {};
  std::shared_ptr<models::FileClaims> claims = {};  // the downloads' claims, while the file is waited for
  clock::SteadyTime began = {};
};

// Gives back what the deletion holds, then answers.
void finish_deletion(const std::shared_ptr<AdmittedDeletion>& deletion, std::expected<void, std::string> outcome) {
  deletion->claim.reset();
  deletion->fetching.reset();
  deletion->permit.release();
  deletion->call->done(std::move(outcome));
}

void remove_admitted(const std::shared_ptr<AdmittedDeletion>& deletion) {
  const QueuedDeletion& call = *deletion->call;
  finish_deletion(deletion, remove_planned(*call.state, call.app, deletion->plan, call.io));
}

// A download of the model claims its file until its last checkpoint is written (after its answer,
// when it was cancelled, by a job of the blocking pool): the deletion tries the claim again every
// kDownloadEndPoll on the runtime's timer, holding no thread, and refuses once kDownloadEndWait
// has passed with the download still running, so no checkpoint outlives its partial file.
void claim_then_remove(const std::shared_ptr<AdmittedDeletion>& deletion, bool on_blocking_pool) {
  const QueuedDeletion& call = *deletion->call;
  deletion->claim = deletion->claims->try_claim(*deletion->plan.entry.gguf_file);
  if (deletion->claim) {
    deletion->claims.reset();
    if (on_blocking_pool) return remove_admitted(deletion);
    if (!call.app.runtime().spawn_blocking([deletion] { remove_admitted(deletion); }, call.label)) {
      finish_deletion(deletion, std::unexpected(stopping_command_text("delete_model")));
    }
    return;
  }
  if (call.app.runtime().clock().now_steady() - deletion->began >= kDownloadEndWait) {
    return finish_deletion(deletion, std::unexpected(std::string(kModelDownloadRunning)));
  }
  (void)call.app.runtime().call_after(kDownloadEndPoll, [deletion] { claim_then_remove(deletion, false); });
}

// On the blocking pool under the generation permit: the fetch permit is only tried, then the
// model file's claim is waited for, then the removals run.
void begin_admitted(const std::shared_ptr<AdmittedDeletion>& deletion) {
  const QueuedDeletion& call = *deletion->call;
  auto fetching = call.fetch->fetch_lock->try_acquire();
  if (!fetching) return finish_deletion(deletion, std::unexpected(std::string(kDownloadInProgress)));
  deletion->fetching.emplace(std::move(*fetching));
  auto downloads = call.app.try_state<models::DownloadState>();
  if (!deletion->plan.entry.gguf_file || !downloads) return remove_admitted(deletion);
  deletion->claims = downloads->file_claims;
  deletion->began = call.app.runtime().clock().now_steady();
  claim_then_remove(deletion, true);
}

// Admitted: the deletion runs on the blocking pool, and gives what it holds back before it answers.
void admit_deletion(const std::shared_ptr<QueuedDeletion>& call, DeletionPlan plan, GenerationPermit permit) {
  auto deletion = std::make_shared<AdmittedDeletion>(AdmittedDeletion{call, std::move(plan), std::move(permit)});
  if (!call->app.runtime().spawn_blocking([deletion] { begin_admitted(deletion); }, call->label)) {
    deletion->permit.release();
    answer_deletion_refused(*call);
  }
}

}  // namespace

void delete_model_in_turn(std::shared_ptr<SidecarProcessState> state, std::shared_ptr<models::AdapterFetchState> fetch,
                          const AppHandle& app, std::string name, IoPorts io, DeletionDone done, std::string label) {
  auto call = std::make_shared<QueuedDeletion>(
      QueuedDeletion{std::move(state), std::move(fetch), app, std::move(io), std::move(done), std::move(label)});
  const bool queued = call->app.runtime().spawn_blocking(
      [call, name = std::move(name)] {
        auto plan = plan_deletion(name, call->io);
        if (!plan) return call->done(std::unexpected(std::move(plan.error())));
        // Shared: a std::function's target must be copyable.
        auto planned = std::make_shared<DeletionPlan>(std::move(*plan));
        call->state->generation_lock->acquire(
            [call, planned](GenerationPermit permit) { admit_deletion(call, std::move(*planned), std::move(permit)); });
      },
      call->label);
  if (!queued) answer_deletion_refused(*call);
}

std::vector<CommandSpec> model_removal_commands(IoPorts io) {
  std::vector<CommandSpec> list;
  // Behind a running generation the deletion waits for the permit holding no thread.
  list.push_back(make_deferred_command(
      "delete_model",
      [io](Completion<void> done, std::string name, std::string window, AppHandle& app) {
        auto state = app.try_state<SidecarProcessState>();
        auto fetch = app.try_state<models::AdapterFetchState>();
        if (!state || !fetch) return (void)done.answer(std::unexpected(std::string("Model deletion is not available")));
        delete_model_in_turn(std::move(state), std::move(fetch), app, std::move(name), io,
                             [done](std::expected<void, std::string> outcome) { done.answer(std::move(outcome)); },
                             job_label("delete_model", window));
      },
      Text{"name"}, CallingWindow{}, App{}));
  return list;
}

}  // namespace palisor::sidecar
