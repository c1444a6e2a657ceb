/*
 * Boils the catalogue, the files on disk and the two transfer states down to one verdict on the
 * tuned models, and turns it into JSON for the page. The overload taking the app finds the
 * transfer states and hands them to the overload that does the work; emitting wraps that result as
 * an event. No verdict is stored. Transfer state is read before the files, so a transfer that ends
 * in between shows as Downloading or Ready, not as Stopped.
 */
#include "models/ai_generation_status.hpp"

#include "models/models_folder.hpp"

#include <memory>

namespace palisor::models {
namespace {

// A copy of a last-error cell; a poisoned lock counts as none.
std::optional<std::string> copy_error(Poisonable<std::optional<std::string>>& cell) {
  auto held = cell.lock();
  if (!held) return std::nullopt;
  return **held;
}

}  // namespace

OrderedJson ai_generation_status_json(const AiGenerationStatus& status) {
  using State = AiGenerationStatus::State;
  OrderedJson out = OrderedJson::object();
  switch (status.state) {
    case State::Idle: out["state"] = "idle"; break;
    case State::Downloading:
      out["state"] = "downloading";
      // Both counts are written even when they are zero, so a downloading object has the same keys
      // each time.
      out["downloaded_bytes"] = status.downloaded_bytes;
      out["total_bytes"] = status.total_bytes;
      break;
    case State::Ready: out["state"] = "ready"; break;
    case State::Failed:
      out["state"] = "failed";
      out["message"] = status.message;
      break;
    case State::Stopped: out["state"] = "stopped"; break;
  }
  return out;
}

std::optional<policy_pack::PolicyPackDef> find_policy_pack_for_adapter(const std::vector<policy_pack::PolicyPackDef>& packs,
                                                                       std::string_view adapter_name) {
  for (const auto& pack : packs) {
    if (pack.compatible_adapter == adapter_name) return pack;
  }
  return std::nullopt;
}

AiGenerationStatus compute_ai_generation_status(const ModelCatalogue& catalogue, AdapterFetchState& adapters,
                                                PackFetchState& packs, const IoPorts& io) {
  using State = AiGenerationStatus::State;
  const std::vector<AdapterDef>& registered = catalogue.registry().adapters;
  if (registered.empty()) return {};
  auto adapters_folder = adapters_dir(io);
  // A folder that cannot be worked out gives Idle, not Failed.
  if (!adapters_folder) return {};

  std::optional<std::string> error = copy_error(adapters.last_error);
  // A refused permit means another holder is at work. The two active flags are read only when the
  // permit was free.
  bool busy = !adapters.fetch_lock->try_acquire().has_value();  // a permit taken goes back at once
  if (!busy) busy = adapters.fetch_active.load() || packs.fetch_active.load();
  // The adapter's error wins; the pack's is looked at only when there is none.
  if (!error) error = copy_error(packs.last_error);
  // With 300 bytes completed and 50 in the current file, done is 350. Both figures come from the
  // adapter state alone, even when only a pack is being fetched.
  const std::uint64_t done = adapters.completed_bytes.load() + adapters.downloaded_bytes.load();
  const std::uint64_t total = adapters.total_bytes.load();

  // The list is held here for the whole loop because `base` points into it.
  const std::vector<ModelEntry> entries = catalogue.entries();
  bool any_candidate = false;
  bool all_pass = true;
  for (const ModelEntry& entry : entries) {
    if (!entry.adapter) continue;
    const AdapterDef* adapter = find_adapter_in(registered, *entry.adapter);
    if (adapter == nullptr || !adapter->arm_for(entry.runtime)) continue;
    const ModelEntry* base = find_model_in(entries, adapter->arm_for(entry.runtime)->base_model);
    // A tuned model whose base is not installed is passed over and does not count against
    // readiness.
    if (base == nullptr || !model_installed(*base, io)) continue;
    any_candidate = true;
    const auto pack = find_policy_pack_for_adapter(catalogue.registry().policy_packs, adapter->name);
    const auto pack_path = pack ? installed_pack_path(*pack, io) : PathResult(std::unexpected(std::string()));
    // One missing piece settles the answer. The pack path is tested before it is dereferenced, and
    // a missing pack counts as a missing file.
    if (!arm_adapter_path_valid(entry.name, entry.runtime, *adapter, *adapters_folder, io) || !pack_path ||
        !path_reports(*pack_path, io)) {
      all_pass = false;
      break;
    }
  }
  // Without a candidate the answer is Idle, even while a transfer runs or an error is remembered.
  if (!any_candidate) return {};
  AiGenerationStatus status;
  // The order matters: files in place outrank an old error, and a running retry hides the failure
  // before it.
  if (all_pass) {
    status.state = State::Ready;
  } else if (busy) {
    status.state = State::Downloading;
    status.downloaded_bytes = done;
    status.total_bytes = total;
  } else if (error) {
    status.state = State::Failed;
    status.message = std::move(*error);
  } else {
    status.state = State::Stopped;
  }
  return status;
}

AiGenerationStatus compute_ai_generation_status(const AppHandle& app, const IoPorts& io) {
  auto adapters = app.try_state<AdapterFetchState>();
  auto packs = app.try_state<PackFetchState>();
  if (!adapters) adapters = std::make_shared<AdapterFetchState>();
  if (!packs) packs = std::make_shared<PackFetchState>();
  return compute_ai_generation_status(program_catalogue(), *adapters, *packs, io);
}

void emit_ai_generation_status(const AppHandle& app, const IoPorts& io) {
  // A status the shell cannot send is dropped: the page reads it again with get_ai_generation_status.
  (void)app.emit(std::string(kAiGenerationStatusEvent), ai_generation_status_json(compute_ai_generation_status(app, io)));
}

}  // namespace palisor::models
