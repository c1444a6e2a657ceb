/*
 * Decides what serves a task and stores the decision as a lease. resolve_lease picks the runtime
 * and reduces the requested model to its base, then tries released_lease for tasks that have a
 * scope and falls back to plain_lease when no adapter is a candidate. Refusals come in two kinds,
 * not ready and a failure text, and travel up as the error of Resolved. open_serving_lease stores
 * the finished lease and builds the grant from it, so a refused resolution leaves nothing in the
 * lease map.
 */
#include "serving_request/lease_resolution.hpp"

#include "core/logging.hpp"
#include "models/models_folder.hpp"
#include "models/serving_model.hpp"
#include "serving_request/released_pack.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace palisor {
namespace {

using models::AdapterArm;
using models::AdapterDef;
using models::ModelCatalogue;
using models::SidecarRuntime;

using Resolved = std::expected<ServingLease, ServingRefusal>;

Resolved not_ready() { return std::unexpected(ServingRefusal(ServingNotReady{})); }
Resolved refused(std::string text) { return std::unexpected(ServingRefusal(std::move(text))); }

// The arm of a candidate that runs on the base model: the gguf arm before the mlx arm.
const AdapterArm* arm_on_base(const AdapterDef& adapter, std::string_view base) {
  if (adapter.gguf && adapter.gguf->base_model == base) return &*adapter.gguf;
  if (adapter.mlx && adapter.mlx->base_model == base) return &*adapter.mlx;
  return nullptr;
}

// The result points into `adapters`, so that list must stay in place and unchanged while the
// pointers are used. Registry order is kept, which later settles ties between versions.
std::vector<const AdapterDef*> candidates_for(std::string_view scope, std::string_view base,
                                              const std::vector<AdapterDef>& adapters) {
  std::vector<const AdapterDef*> found;
  for (const AdapterDef& adapter : adapters) {
    if (adapter.scope == scope && arm_on_base(adapter, base) != nullptr) found.push_back(&adapter);
  }
  return found;
}

struct Folders {
  std::filesystem::path adapters;
};

// One candidate adapter for a released task: its composite on this runtime, its pack, its
// adapter file, target and pack checked.
Resolved prepare_candidate(std::string_view task, const AdapterDef& candidate, const ModelCatalogue& catalogue,
                           const std::vector<models::ModelEntry>& entries, SidecarRuntime runtime,
                           std::string_view base, const Folders& folders, const IoPorts& io) {
  const auto& arm = candidate.arm_for(runtime);
  // The candidate may have been chosen for its other arm, so the arm of this runtime must exist
  // and run on the same base.
  if (!arm || arm->base_model != base) return not_ready();
  auto composite = std::find_if(entries.begin(), entries.end(), [&](const models::ModelEntry& e) {
    return e.adapter == candidate.name && e.runtime == runtime;
  });
  // The adapter name alone does not identify a model entry, since each runtime can have its own
  // composite; without one for this runtime the candidate cannot serve.
  if (composite == entries.end()) return not_ready();
  const auto& packs = catalogue.registry().policy_packs;
  auto definition = std::find_if(packs.begin(), packs.end(),
                                 [&](const auto& pack) { return pack.compatible_adapter == candidate.name; });
  // An adapter is served together with a pack made for it, so a candidate that no pack definition
  // names is not ready.
  if (definition == packs.end()) return not_ready();
  if (!models::arm_adapter_path_valid(composite->name, runtime, candidate, folders.adapters, io)) return not_ready();
  auto target = models::resolve_serving_model(catalogue, composite->name, io);
  if (!target) return refused(std::move(target.error()));
  // The pack is read after the adapter file and target have passed, so a candidate that fails
  // earlier costs no pack read and cannot cause a corrupt pack's removal.
  auto pack = read_released_pack(*definition, io);
  if (!pack) return refused(std::move(pack.error()));
  // An empty optional means the pack is not installed, which is a state to wait out and not a
  // failure text.
  if (!*pack) return not_ready();
  if (auto usable = check_pack_for_task(task, **pack); !usable) return refused(std::move(usable.error()));
  // The provenance takes its version from the arm of the chosen runtime. The pack is moved out
  // last, after the task check has used it.
  return ServingLease{std::string(task), std::move(*target),
                      GenerationProvenance{candidate.name, arm->artifact_version, candidate.serving_contract},
                      std::make_shared<const prompt_library::PolicyPack>(std::move(**pack))};
}

// A released task: the candidates of its scope (else "unified") on the base, best version first;
// none at all: the plain lease decides (std::nullopt).
std::optional<Resolved> released_lease(std::string_view task, std::string_view scope, const ModelCatalogue& catalogue,
                                       SidecarRuntime runtime, std::string_view base, const Folders& folders,
                                       const IoPorts& io) {
  const auto& adapters = catalogue.registry().adapters;
  std::vector<const AdapterDef*> candidates = candidates_for(scope, base, adapters);
  // The "unified" adapters are a substitute and not an addition: one candidate with the task's own
  // scope is enough to leave them out, even if that candidate later proves unusable.
  if (candidates.empty()) candidates = candidates_for("unified", base, adapters);
  if (candidates.empty()) return std::nullopt;
  // Higher versions are tried first, and the stable sort keeps registry order among equals:
  // versions 2, 3, 3 become 3, 3, 2 with the two 3s in their former order.
  std::stable_sort(candidates.begin(), candidates.end(), [&](const AdapterDef* a, const AdapterDef* b) {
    return arm_on_base(*a, base)->artifact_version > arm_on_base(*b, base)->artifact_version;
  });
  const std::vector<models::ModelEntry> entries = catalogue.entries();
  for (const AdapterDef* candidate : candidates) {
    Resolved lease = prepare_candidate(task, *candidate, catalogue, entries, runtime, base, folders, io);
    if (lease) return lease;
    // A failure text is logged and the next candidate is tried. A candidate that is merely not
    // ready is passed over without a log line.
    if (const auto* text = std::get_if<std::string>(&lease.error())) {
      logging::warn(kServingTarget, "[serving] {} not usable for {}: {}", candidate->name, task, *text);
    }
  }
  // Once a candidate exists, the plain lease is no longer an option, so the task waits and does
  // not run on the untuned base. The texts of failed candidates stay in the log.
  return not_ready();
}

// Serves the base model without an adapter identity. The target is resolved before the pack is
// looked for, so a model failure is reported ahead of a missing pack.
Resolved plain_lease(std::string_view task, const ModelCatalogue& catalogue, std::string_view base, const IoPorts& io) {
  auto target = models::resolve_serving_model(catalogue, base, io);
  if (!target) return refused(std::move(target.error()));
  ServingLease lease{std::string(task), std::move(*target),
                     GenerationProvenance{std::nullopt, std::nullopt, models::kServingContract}, nullptr};
  const auto& registry = catalogue.registry();
  // A registry with neither adapters nor packs gives a lease with a null pack. As soon as either
  // list has an entry, a usable pack is required and its absence means not ready.
  if (!registry.adapters.empty() || !registry.policy_packs.empty()) {
    lease.pack = select_released_pack(task, registry.adapters, registry.policy_packs, io);
    if (!lease.pack) return not_ready();
  }
  return lease;
}

Resolved resolve_lease(std::string_view task, const ModelCatalogue& catalogue, std::string_view model,
                       const IoPorts& io) {
  auto runtime = models::select_model_runtime(catalogue, model, io);
  if (!runtime) return refused(std::move(runtime.error()));
  auto models_folder = models::models_dir(io);
  if (!models_folder) return refused(std::move(models_folder.error()));
  const Folders folders{*models_folder / "adapters"};

  // A request for a tuned composite is reduced to the base its adapter runs on. The scope search
  // can then pick a different adapter on that base, and a task without a scope goes to plain_lease
  // with the base, not the composite.
  std::string base(model);
  if (auto entry = catalogue.find(model); entry && entry->adapter) {
    auto adapter = catalogue.find_adapter(*entry->adapter);
    if (!adapter || !adapter->arm_for(*runtime)) return not_ready();
    base = adapter->arm_for(*runtime)->base_model;
  }
  if (auto scope = task_scope(task)) {
    // An empty result means no candidate exists. A refusal is a result too and is returned as it
    // is, without trying the plain lease.
    if (auto released = released_lease(task, *scope, catalogue, *runtime, base, folders, io)) return std::move(*released);
  }
  return plain_lease(task, catalogue, base, io);
}

OrderedJson grant_json(std::string_view id, const ServingLease& lease, const models::ModelEntry& entry) {
  OrderedJson grant = OrderedJson::object();
  grant["id"] = id;
  grant["model"] = lease.target.name;
  grant["template"] = lease.target.template_name;
  grant["think_suppression"] = models::think_suppression_name(entry.think_suppression);
  grant["sampling"] = models::sampling_json(entry.sampling);
  grant["identity"] = provenance_json(lease.identity);
  return grant;
}

}  // namespace

std::expected<OrderedJson, ServingRefusal> open_serving_lease(ServingRequests& requests,
                                                              const models::ModelCatalogue& catalogue,
                                                              std::string_view task, std::string_view model,
                                                              const IoPorts& io) {
  // Loaded before the resolution, which reads files, so store_serving_lease receives the
  // generation as it stood when this call began. Loading it afterwards would hide a change made in
  // between.
  const std::uint64_t generation = requests.generation.load();
  Resolved lease = resolve_lease(task, catalogue, model, io);
  if (!lease) return std::unexpected(std::move(lease.error()));
  // The entry is looked up by the resolved target, which may differ from the requested model. This
  // comes before the lease is moved from and before it is stored, so an unknown name leaves no
  // lease behind.
  auto entry = catalogue.find(lease->target.name);
  if (!entry) return std::unexpected(ServingRefusal(fmt::format("Unknown model: {}", lease->target.name)));
  // The grant is built after the store from this same shared, constant lease, so both describe one
  // decision.
  auto shared = std::make_shared<const ServingLease>(std::move(*lease));
  auto id = store_serving_lease(requests, generation, shared);
  if (!id) return std::unexpected(ServingRefusal(std::move(id.error())));
  return grant_json(*id, *shared, *entry);
}

std::expected<OrderedJson, ServingRefusal> open_serving_lease(ServingRequests& requests, std::string_view task,
                                                              std::string_view model) {
  return open_serving_lease(requests, models::program_catalogue(), task, model);
}

}  // namespace palisor
