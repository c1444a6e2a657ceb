#include "models/model_download.hpp"

#include "core/logging.hpp"
#include "core/owned_folder.hpp"
#include "core/runtime.hpp"
#include "models/ai_generation_status.hpp"
#include "models/artifact_download.hpp"
#include "models/chunk_transfer.hpp"
#include "models/download_ticker.hpp"
#include "models/download_wait.hpp"
#include "models/fetch_state.hpp"
#include "models/file_integrity.hpp"
#include "models/models_folder.hpp"
#include "models/part_manifest.hpp"

#include <fmt/format.h>

#include <mutex>
#include <numeric>
#include <optional>
#include <utility>

namespace palisor::models {
namespace {

constexpr std::string_view kTarget = "palisor_lib::model_manager";
constexpr std::uint64_t kGiB = 1073741824;
constexpr std::string_view kSupersededFiles[] = {"palisor-qwen3-4b-v2-q6_k.gguf"};

std::string poisoned() { return std::string(PoisonError::kText); }

CancelQuestion cancel_question(const DownloadState& state) {
  return [flag = state.cancel_requested] { return is_cancel_requested(*flag); };
}

// Hands the last checkpoint of a cancelled or failed transfer to the blocking pool, holding
// checkpoint_lock and the file's claim until it is written (at once, when the runtime takes no
// more work). Its place for checkpoint_lock is taken here, before the download answers, so the
// next download waits behind it. Once the program's stop has closed checkpoint_lock, it is written
// without the turn: a closed queue lets no later download in to read it, and a download the stop
// cancelled still leaves its last checkpoint for the next start.
std::function<void(std::function<void()>)> settle_on_the_pool(const DownloadEnv& env, const DownloadState& state,
                                                               std::string_view name,
                                                               std::shared_ptr<std::optional<FileClaims::Claim>> claim) {
  return [runtime = env.app.runtime_ptr(), lock = state.checkpoint_lock, claim = std::move(claim),
          label = fmt::format("checkpoint of the model download {}", name)](std::function<void()> settle) {
    const auto run = [runtime, claim, label, settle = std::move(settle)](std::optional<TurnQueue::Permit> permit) {
      auto held = std::make_shared<std::optional<TurnQueue::Permit>>(std::move(permit));
      // The claim goes before the lock, so the next download, let in by the lock, finds the file free.
      std::function<void()> job = [settle, held, claim] {
        settle();
        claim->reset();
        held->reset();
      };
      if (!runtime->spawn_blocking(job, label)) job();
    };
    (void)lock->acquire([run](TurnQueue::Permit permit) { run(std::move(permit)); },
                        [run](Refusal why) {
                          if (why == Refusal::Closed) run(std::nullopt);
                        });
  };
}

std::filesystem::path with_extension(std::filesystem::path path, std::string_view extension) {
  path.replace_extension(std::string(extension));
  return path;
}

std::expected<void, std::string> set_active_name(DownloadState& state, std::string_view name) {
  auto active = state.active_name->lock();
  if (!active) return std::unexpected(poisoned());
  **active = std::string(name);
  return {};
}

std::expected<http_client::HttpClient, std::string> build_download_client(const DownloadEnv& env) {
  auto client = http_client::build_client(env.client);
  if (!client) return std::unexpected("Failed to create HTTP client: " + client.error());
  return client;
}

// A fresh partial file at full length, and a checkpoint of zeros.
std::expected<std::vector<std::uint64_t>, std::string> start_afresh(const std::filesystem::path& part,
                                                                    const std::filesystem::path& checkpoint,
                                                                    std::uint64_t total, std::uint64_t count,
                                                                    fs::FsOps& files) {
  fs::OpenOptions options;
  options.truncate = true;
  options.follow_links = false;
  auto file = files.open(part, options);
  if (!file) return std::unexpected("Failed to create part file: " + os_error_text(file.error()));
  if (auto sized = files.set_length(*file, total); !sized)
    return std::unexpected("Failed to pre-allocate file: " + os_error_text(sized.error()));
  (void)files.close(*file);
  std::vector<std::uint64_t> zeros(count, 0);
  if (auto written = write_part_manifest(PartManifest{total, zeros}, checkpoint, files); !written)
    return std::unexpected(std::move(written.error()));
  return zeros;
}

// One tuned-model file (adapter or pack) fetched into place under the fetch cells.
std::expected<void, std::string> fetch_tuned_file(const DownloadEnv& env, const http_client::HttpClient& client,
                                                  std::string_view event_name, const std::string& url,
                                                  const std::filesystem::path& final_path, const std::string& sha256,
                                                  std::uint64_t bytes, DownloadState& state,
                                                  std::atomic<std::uint64_t>& downloaded) {
  // The adapter folders are opened without following links, so nothing is written through one.
  auto folder = open_installed_folder(final_path, env.io.fs);
  if (!folder) return std::unexpected("Failed to create adapter directory: " + os_error_text(folder.error()));
  const std::string file_name = final_path.filename().string();
  ArtifactDownload download{url, *folder, file_name + std::string(kTunedDownloadSuffix), file_name,
                            std::string(event_name), bytes, sha256};
  return download_with_progress(client, download, env.app, ArtifactCells{*state.cancel_requested, downloaded, *state.speed_mbps},
                                env.io);
}

// A composite download between its two phases: the base (first) and, holding fetch_lock, the
// adapter file and the prompt pack.
struct CompositeFiles {
  ModelEntry entry;
  AdapterDef adapter;
  ModelEntry base;
  bool base_downloaded = false;
  std::shared_ptr<AdapterFetchState> adapters;
  std::shared_ptr<PackFetchState> packs;
};

// The first phase: the checks, the base model when it is missing, and the base's identity.
std::expected<CompositeFiles, std::string> download_composite_base(const DownloadEnv& env, const ModelEntry& entry,
                                                                   std::string_view event_name, DownloadState& state) {
  const auto& registry = env.catalogue.registry();
  if (auto valid = env.catalogue.validated_composite(entry, registry.adapters); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  const auto adapter = env.catalogue.find_adapter(*entry.adapter);
  if (!adapter) return std::unexpected(fmt::format("Unknown adapter: {}", *entry.adapter));
  if (auto valid = env.catalogue.validate_adapter_against_catalogue(*adapter); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  const auto& arm = adapter->arm_for(entry.runtime);
  if (!arm) return std::unexpected(fmt::format("Adapter {} has no arm for {}", adapter->name, entry.name));
  const auto base = env.catalogue.find(arm->base_model);
  if (!base) return std::unexpected(fmt::format("Unknown model: {}", arm->base_model));
  if (auto named = set_active_name(state, event_name); !named) return std::unexpected(std::move(named.error()));

  auto present = base_file_present(*base, env.io);
  if (!present) return std::unexpected(std::move(present.error()));
  const bool base_downloaded = !*present;
  if (base_downloaded) {
    if (auto planned = plan_model_download(env, base->name, event_name, state, false); !planned) {
      return std::unexpected(std::move(planned.error()));
    }
  }
  if (auto same = verify_base_model_identity(*base, arm->base_identity, env.io, cancel_question(state)); !same) {
    return std::unexpected(std::move(same.error()));
  }

  auto adapters = env.app.try_state<AdapterFetchState>();
  auto packs = env.app.try_state<PackFetchState>();
  if (!adapters) adapters = std::make_shared<AdapterFetchState>();
  if (!packs) packs = std::make_shared<PackFetchState>();
  return CompositeFiles{entry, *adapter, *base, base_downloaded, std::move(adapters), std::move(packs)};
}

// The second phase, run holding fetch_lock: the adapter file and the prompt pack when missing.
std::expected<void, std::string> download_composite_files(const DownloadEnv& env, const CompositeFiles& files,
                                                          std::string_view event_name, DownloadState& state) {
  const auto& registry = env.catalogue.registry();
  const ModelEntry& entry = files.entry;
  const AdapterDef* adapter = &files.adapter;
  const auto& arm = adapter->arm_for(entry.runtime);
  const ModelEntry* base = &files.base;
  AdapterFetchState& adapters = *files.adapters;
  PackFetchState& packs = *files.packs;

  auto folder = adapters_dir(env.io);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto client = build_download_client(env);
  if (!client) return std::unexpected(std::move(client.error()));

  auto record_failure = [](auto& cells, const std::string& error) {
    if (error.find("cancelled") != std::string::npos) return;
    if (auto last = cells.last_error.lock()) **last = error;
  };
  if (!arm_adapter_path_valid(entry.name, entry.runtime, *adapter, *folder, env.io)) {
    auto final_path = adapter_file_path(entry.name, arm->artifact.url, *folder);
    if (!final_path) return std::unexpected(std::move(final_path.error()));
    adapters.completed_bytes.store(0);
    adapters.downloaded_bytes.store(0);
    adapters.total_bytes.store(arm->artifact.bytes);
    adapters.fetch_active.store(true);
    auto fetched = fetch_tuned_file(env, *client, event_name, arm->artifact.url, *final_path, arm->artifact.sha256,
                                    arm->artifact.bytes, state, adapters.downloaded_bytes);
    adapters.fetch_active.store(false);
    if (!fetched) {
      record_failure(adapters, fetched.error());
      return fetched;
    }
    adapters.completed_bytes.store(arm->artifact.bytes);
    adapters.downloaded_bytes.store(0);
    if (auto last = adapters.last_error.lock()) **last = std::nullopt;
  }
  if (auto pack = find_policy_pack_for_adapter(registry.policy_packs, adapter->name)) {
    auto pack_path = installed_pack_path(*pack, env.io);
    if (!pack_path) return std::unexpected(std::move(pack_path.error()));
    if (!path_reports(*pack_path, env.io)) {
      packs.fetch_active.store(true);
      std::atomic<std::uint64_t> pack_bytes{0};
      auto fetched = fetch_tuned_file(env, *client, event_name, pack->url, *pack_path, pack->sha256, pack->bytes, state,
                                      pack_bytes);
      packs.fetch_active.store(false);
      if (!fetched) {
        record_failure(packs, fetched.error());
        return fetched;
      }
      if (auto last = packs.last_error.lock()) **last = std::nullopt;
    }
  }
  if (files.base_downloaded) {
    const std::uint64_t total = base->size_bytes.value_or(0);
    emit_download_status(env.app, DownloadStatus{std::string(event_name), "complete", total});
  }
  return {};
}

// The readiness over the download's own catalogue, sent as "ai-generation-status".
void refresh_ai_generation_status(const DownloadEnv& env) {
  auto adapters = env.app.try_state<AdapterFetchState>();
  auto packs = env.app.try_state<PackFetchState>();
  if (!adapters) adapters = std::make_shared<AdapterFetchState>();
  if (!packs) packs = std::make_shared<PackFetchState>();
  env.app.emit(std::string(kAiGenerationStatusEvent),
               ai_generation_status_json(compute_ai_generation_status(env.catalogue, *adapters, *packs, env.io)));
}

}  // namespace

http_client::ClientOptions download_client_options() {
  auto options = http_client::base_client_builder();
  options.connect_timeout = std::chrono::seconds(20);
  return options;
}

std::uint64_t chunk_count(std::uint64_t total) {
  const std::uint64_t cap = total < kGiB ? 4 : total < 3 * kGiB ? 6 : 8;
  return std::max<std::uint64_t>(1, std::min(cap, total / 5242880));
}

bool is_ai_relevant_model(const ModelCatalogue& catalogue, std::string_view name) {
  for (const auto& adapter : catalogue.registry().adapters) {
    if ((adapter.gguf && adapter.gguf->base_model == name) || (adapter.mlx && adapter.mlx->base_model == name))
      return true;
  }
  auto entry = catalogue.find(name);
  return entry && entry->adapter.has_value();
}

std::expected<void, std::string> plan_model_download(const DownloadEnv& env, std::string_view lookup_name,
                                                     std::string_view event_name, DownloadState& state,
                                                     bool send_complete) {
  auto entry = env.catalogue.find(lookup_name);
  if (!entry) return std::unexpected(fmt::format("Unknown model: {}", lookup_name));
  if (!entry->gguf_file)
    return std::unexpected(fmt::format(
        "Model {} is downloaded on-demand by the sidecar; explicit download is not supported", lookup_name));
  auto folder = ensure_models_dir(env.io);
  if (!folder) return std::unexpected(std::move(folder.error()));
  const std::filesystem::path final_path = *folder / *entry->gguf_file;
  const auto part_path = with_extension(final_path, "gguf.part");
  const auto checkpoint = with_extension(final_path, "gguf.part.json");
  // While a deletion of this model removes its files, the download waits (a deletion ends within
  // the inference program's stop bound), answering a cancel meanwhile.
  auto claimed = state.file_claims->try_claim(*entry->gguf_file);
  while (!claimed) {
    if (!sleep_unless_cancelled(kWaitSlice, *state.cancel_requested, env.io.clock))
      return std::unexpected(std::string(kDownloadCancelled));
    claimed = state.file_claims->try_claim(*entry->gguf_file);
  }
  auto claim = std::make_shared<std::optional<FileClaims::Claim>>(std::move(*claimed));

  state.downloaded_bytes->store(0);
  state.total_bytes->store(0);
  state.speed_mbps->store(0.0f);
  state.verifying->store(false);
  if (auto named = set_active_name(state, event_name); !named) return named;
  auto client = build_download_client(env);
  if (!client) return std::unexpected(std::move(client.error()));
  if (!entry->download_url) return std::unexpected(fmt::format("Model {} has no download_url", lookup_name));
  if (!entry->size_bytes) return std::unexpected(fmt::format("Model {} has no pinned size_bytes", lookup_name));
  // Nothing reaches a final name unchecked.
  if (!entry->sha256_hash) return std::unexpected(fmt::format("Model {} has no pinned sha256_hash", lookup_name));
  const std::uint64_t total = *entry->size_bytes;

  std::vector<std::string> sources{*entry->download_url};
  if (entry->mirror_url) sources.push_back(*entry->mirror_url);
  auto source = probe_range_support(*client, sources, total, *state.cancel_requested, std::chrono::seconds(30),
                                    env.io.clock);
  if (!source) return std::unexpected(std::move(source.error()));

  const std::uint64_t count = chunk_count(total);
  std::vector<std::uint64_t> written;
  auto manifest = read_part_manifest(checkpoint, env.io.fs);
  if (manifest && manifest->total_bytes == total && manifest->written.size() == count &&
      env.io.fs.link_metadata(part_path).has_value()) {
    written = manifest->written;
  } else {
    auto fresh = start_afresh(part_path, checkpoint, total, count, env.io.fs);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    written = std::move(*fresh);
  }
  std::uint64_t resumed = 0;
  for (std::uint64_t bytes : written) resumed = bytes > UINT64_MAX - resumed ? UINT64_MAX : resumed + bytes;
  emit_download_status(env.app, DownloadStatus{std::string(event_name), resumed == 0 ? "starting" : "resuming", resumed});

  auto run_downloaded = std::make_shared<std::atomic<std::uint64_t>>(resumed);
  state.downloaded_bytes->store(resumed);
  state.total_bytes->store(total);
  const auto start = env.io.clock.now_steady();
  ChunkJob job{*client,
               *source,
               part_path,
               std::string(event_name),
               written,
               total,
               run_downloaded,
               state.cancel_requested,
               std::chrono::seconds(30),
               std::chrono::seconds(1),
               TickerJob{env.app, std::string(event_name), total, state.downloaded_bytes, state.speed_mbps, checkpoint},
               http_client::kStallFloor,
               settle_on_the_pool(env, state, event_name, claim)};
  if (auto transferred = run_chunk_tasks(job, env.io); !transferred) {
    if (transferred.error().find("cancelled") != std::string::npos)
      emit_download_status(env.app, DownloadStatus{std::string(event_name), "cancelled", run_downloaded->load()});
    return transferred;
  }

  state.verifying->store(true);
  emit_download_status(env.app, DownloadStatus{std::string(event_name), "verifying", total});
  auto finished = finalize_download(part_path, final_path, entry->sha256_hash, env.io.fs, cancel_question(state));
  state.verifying->store(false);
  if (!finished) {
    // A check cut short leaves the partial file and its complete checkpoint: the next download
    // resumes with nothing to fetch and checks again.
    if (finished.error().find("cancelled") != std::string::npos)
      emit_download_status(env.app, DownloadStatus{std::string(event_name), "cancelled", total});
    if (!env.io.fs.link_metadata(part_path).has_value()) {
      (void)owned_folder::remove_own_file(env.io.fs, checkpoint, kTarget);
    }
    return finished;
  }
  (void)owned_folder::remove_own_file(env.io.fs, checkpoint, kTarget);
  const double seconds = std::chrono::duration<double>(env.io.clock.now_steady() - start).count();
  emit_download_progress(env.app, DownloadProgress{std::string(event_name), total, total, 100.0,
                                                   mebibytes_per_second(total > resumed ? total - resumed : 0, seconds),
                                                   false});
  if (send_complete) emit_download_status(env.app, DownloadStatus{std::string(event_name), "complete", total});
  return {};
}

namespace {

// One download_model call from its queueing to its answer.
struct QueuedDownload {
  DownloadEnv env;
  std::string name;
  std::shared_ptr<DownloadState> state;
  std::uint64_t epoch = 0;
  std::mutex mutex;
  DownloadDone done;  // empty once answered

  void answer(std::expected<void, std::string> result) {
    DownloadDone taken;
    {
      std::lock_guard lock(mutex);
      taken = std::exchange(done, nullptr);
    }
    if (taken) taken(std::move(result));
  }
};

// The download once it holds download_lock and the checkpoint before it is written, on the
// blocking pool: the cancel flag cleared unless a cancel came since the call was queued, and tied
// to the program's stop.
std::expected<void, std::string> clear_cancel_flag(DownloadState& state, std::uint64_t epoch) {
  auto flag = state.cancel_requested->lock();
  if (!flag) return std::unexpected(poisoned());
  if (state.cancel_epoch->load() != epoch) return std::unexpected(std::string(kDownloadCancelled));
  **flag = false;
  return {};
}

// After the plan: the superseded merged files removed once a download succeeded, and the
// readiness refreshed when the model counts for it (not after a cancel).
std::expected<void, std::string> concluded(const DownloadEnv& env, std::string_view name,
                                           std::expected<void, std::string> planned) {
  if (planned) {
    if (auto folder = ensure_models_dir(env.io)) {
      for (std::string_view superseded : kSupersededFiles) {
        const auto path = *folder / std::string(superseded);
        auto removed = owned_folder::remove_own_file(env.io.fs, path, kTarget);
        if (removed) {
          if (*removed) logging::debug(kTarget, "[model_manager] removed superseded merged model {}", path.string());
        } else if (removed.error().error_number() != ENOENT) {
          logging::warn(kTarget, "[model_manager] superseded merged model {} left on disk (cleanup failed): {}",
                        path.string(), os_error_text(removed.error()));
        }
      }
    }
    if (is_ai_relevant_model(env.catalogue, name)) refresh_ai_generation_status(env);
    return {};
  }
  if (planned.error().find("cancelled") == std::string::npos && is_ai_relevant_model(env.catalogue, name))
    refresh_ai_generation_status(env);
  return planned;
}

using HeldPermit = std::shared_ptr<std::optional<TurnQueue::Permit>>;

// Runs `job` on the blocking pool; when the runtime refuses it, lets `permit` go and answers the
// call cancelled.
void run_download_job(const std::shared_ptr<QueuedDownload>& call, const HeldPermit& permit, std::function<void()> job) {
  if (call->env.app.runtime().spawn_blocking(std::move(job), fmt::format("the model download {}", call->name))) return;
  permit->reset();
  call->answer(std::unexpected(std::string(kDownloadCancelled)));
}

// A composite's second phase once fetch_lock is held, on the blocking pool.
void finish_composite(const std::shared_ptr<QueuedDownload>& call, const HeldPermit& permit,
                      const std::shared_ptr<CompositeFiles>& files) {
  (void)files->adapters->fetch_lock->acquire([call, permit, files](TurnQueue::Permit fetch_permit) {
    auto fetching = std::make_shared<std::optional<TurnQueue::Permit>>(std::move(fetch_permit));
    run_download_job(call, permit, [call, permit, files, fetching] {
      std::expected<void, std::string> fetched;
      {
        const CancelOnStop stop(call->env.app.runtime().stop_token(), call->state->cancel_requested);
        fetched = download_composite_files(call->env, *files, call->name, *call->state);
      }
      fetching->reset();
      auto result = concluded(call->env, call->name, std::move(fetched));
      permit->reset();
      call->answer(std::move(result));
    });
  });
}

// The admitted download's first job: a single file's whole plan, or a composite's base before
// its wait for fetch_lock.
void start_admitted_download(const std::shared_ptr<QueuedDownload>& call, const HeldPermit& permit) {
  const DownloadEnv& env = call->env;
  DownloadState& state = *call->state;
  const auto answer = [&](std::expected<void, std::string> result) {
    permit->reset();
    call->answer(std::move(result));
  };
  if (auto cleared = clear_cancel_flag(state, call->epoch); !cleared) return answer(std::move(cleared));
  // Tied after the flag was cleared: a stop asked before sets it again here, one asked later
  // ends the download as a cancel does.
  const CancelOnStop stop(env.app.runtime().stop_token(), state.cancel_requested);
  if (is_cancel_requested(*state.cancel_requested)) return answer(std::unexpected(std::string(kDownloadCancelled)));
  const auto entry = env.catalogue.find(call->name);
  if (!entry || !entry->adapter) {
    return answer(concluded(env, call->name, plan_model_download(env, call->name, call->name, state)));
  }
  auto files = download_composite_base(env, *entry, call->name, state);
  if (!files) return answer(concluded(env, call->name, std::unexpected(std::move(files.error()))));
  finish_composite(call, permit, std::make_shared<CompositeFiles>(std::move(*files)));
}

// Holding download_lock, the call waits (on no thread) for the last checkpoint of the download
// before, then runs on the blocking pool.
void admit_download(const std::shared_ptr<QueuedDownload>& call, TurnQueue::Permit download_permit) {
  auto permit = std::make_shared<std::optional<TurnQueue::Permit>>(std::move(download_permit));
  call->state->checkpoint_lock->acquire(
      [call, permit](TurnQueue::Permit settled) {
        settled.release();  // the checkpoint it waited for is on disk
        run_download_job(call, permit, [call, permit] { start_admitted_download(call, permit); });
      },
      [call, permit](Refusal) {
        permit->reset();
        call->answer(std::unexpected(std::string(kDownloadCancelled)));
      });
}

}  // namespace

void queue_model_download(DownloadEnv env, std::string name, std::shared_ptr<DownloadState> state, DownloadDone done) {
  auto call = std::make_shared<QueuedDownload>(std::move(env), std::move(name), std::move(state));
  call->done = std::move(done);
  call->epoch = call->state->cancel_epoch->load();
  // The program's stop closes both queues: the calls waiting then, and every later one, end as a
  // cancel ends them.
  const Runtime& runtime = call->env.app.runtime();
  call->state->download_lock->close_at_stop(runtime);
  call->state->checkpoint_lock->close_at_stop(runtime);
  call->state->download_lock->acquire(
      [call](TurnQueue::Permit permit) { admit_download(call, std::move(permit)); },
      [call](Refusal) { call->answer(std::unexpected(std::string(kDownloadCancelled))); });
}

std::expected<void, std::string> cancel_download(DownloadState& state) {
  {
    auto flag = state.cancel_requested->lock();
    if (!flag) return std::unexpected(poisoned());
    state.cancel_epoch->fetch_add(1);
    **flag = true;
  }
  // The calls still queued end now; the running one ends as its transfer sees the flag.
  state.refuse_queued();
  return {};
}

}  // namespace palisor::models
