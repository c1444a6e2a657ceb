// The registry's checks, in the order a load runs them; the first failure is the answer.
#include "models/adapter_registry.hpp"

#include "models/registry_document.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace palisor::models {
namespace {

using Check = std::expected<void, std::string>;

// One helper serves functions with different success types: the returned std::unexpected converts
// to Check as well as to an expected holding a ModelEntry, a file name or a whole registry.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Compares the last five characters with ".pack", letter case ignored: "rules.PACK" matches. The
// length test comes first because size() - 5 would wrap around on a shorter name and substr would
// then throw.
bool ends_with_pack(std::string_view name) {
  if (name.size() < 5) return false;
  const std::string_view tail = name.substr(name.size() - 5);
  constexpr std::string_view kPack = ".pack";
  for (std::size_t i = 0; i < kPack.size(); ++i) {
    char c = tail[i];
    // Folds ASCII letters by hand, so the result does not depend on the process locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPack[i]) return false;
  }
  return true;
}

// Step 5: the first repeated name of one kind.
template <class List, class NameOf>
Check unique_names(const List& list, std::string_view kind, NameOf&& name_of, std::unordered_set<std::string>& seen) {
  // The caller owns `seen` and may pass the same set for several lists; a name is then refused
  // even when its first use was in an earlier list.
  for (const auto& item : list) {
    const std::string& name = name_of(item);
    if (!seen.insert(name).second) return fail(fmt::format("duplicate {} name {}", kind, name));
  }
  return {};
}

// Checks one arm against the base it names: the base must exist, run on the arm's runtime, and pin
// the very artefact the arm was built for. The runtime comes from the caller, since the arm itself
// does not store one.
Check check_arm_against(const AdapterDef& adapter, const AdapterArm& arm, SidecarRuntime runtime,
                        const std::vector<ModelEntry>& models) {
  const ModelEntry* base = find_model_in(models, arm.base_model);
  if (base == nullptr) return fail(fmt::format("adapter {}: unknown base model {}", adapter.name, arm.base_model));
  if (base->runtime != runtime) {
    return fail(fmt::format("adapter {}: runtime mismatch — arm expects {} but base {} is {}", adapter.name,
                            runtime_text(runtime), base->name, runtime_text(base->runtime)));
  }
  // The kind stored in the pin, not the runtime argument, decides which field of the base is
  // compared.
  if (arm.base_identity.kind == BaseIdentity::Kind::GgufSha256) {
    // A base without a pin is a failure, not a pass: there would be nothing to prove the match
    // with, and the next line dereferences the optional. The comparison is an exact string match,
    // so hex digits in another letter case count as a mismatch.
    if (!base->sha256_hash) return fail(fmt::format("adapter {}: base {} pins no sha256_hash", adapter.name, base->name));
    if (*base->sha256_hash != arm.base_identity.value) {
      return fail(fmt::format(
          "adapter {}: base hash mismatch for {} — adapter was built against a different base artifact",
          adapter.name, base->name));
    }
  } else {
    if (!base->mlx_revision) return fail(fmt::format("adapter {}: base {} pins no mlx_revision", adapter.name, base->name));
    if (*base->mlx_revision != arm.base_identity.value) {
      return fail(fmt::format(
          "adapter {}: revision mismatch for {} — adapter was built against a different base revision",
          adapter.name, base->name));
    }
  }
  return {};
}

// Steps 6b and 6c, and the artefact's file name, which names an installed file.
Check check_adapter_rest(const AdapterDef& adapter) {
  // Equality, not a minimum: with kServingContract at 9, an adapter declaring 8 and one declaring
  // 10 are both refused.
  if (adapter.serving_contract != kServingContract) {
    return fail(fmt::format("adapter {} declares serving_contract {}, this build serves {}", adapter.name,
                            adapter.serving_contract, kServingContract));
  }
  // The list holds pointers to the two optionals, so no arm is copied; `*arm` is the optional
  // itself and tells whether the arm is there.
  for (const auto* arm : {&adapter.gguf, &adapter.mlx}) {
    if (!*arm) continue;
    // 0 is also the field's default, so an arm whose version was never set is refused here.
    if ((*arm)->artifact_version == 0) {
      return fail(fmt::format("adapter {}: artifact_version must be >= 1 (it is the rollback pin)", adapter.name));
    }
    // A URL that ends in a slash gives an empty file name, which is_plain_name refuses.
    if (!is_plain_name(url_file_name((*arm)->artifact.url))) {
      return fail(fmt::format("adapter {}: artifact URL {} does not end in a plain file name", adapter.name,
                              (*arm)->artifact.url));
    }
  }
  return {};
}

// Step 10: exactly one composite per arm and runtime.
Check one_composite_per_arm(const AdapterDef& adapter, const std::vector<ModelEntry>& composites) {
  for (const SidecarRuntime runtime : {SidecarRuntime::LlamaCpp, SidecarRuntime::Mlx}) {
    // A runtime without an arm needs no count here: composite_to_model has already refused a
    // composite that asks for a missing arm.
    if (!adapter.arm_for(runtime)) continue;
    const auto count = std::count_if(composites.begin(), composites.end(), [&](const ModelEntry& entry) {
      // entry.adapter is optional; an entry without one compares unequal to any adapter name and
      // is not counted.
      return entry.adapter == adapter.name && entry.runtime == runtime;
    });
    if (count != 1) {
      return fail(fmt::format("adapter {}: {} {} composites (exactly one required)", adapter.name, count,
                              runtime_text(runtime)));
    }
  }
  return {};
}

// Looks from the pack to its adapter, the reverse of the pack count in load_adapter_registry. That
// count goes adapter by adapter and would not notice a pack naming an adapter that is not
// registered.
Check check_policy_pack(const policy_pack::PolicyPackDef& pack, const std::vector<AdapterDef>& adapters) {
  if (find_adapter_in(adapters, pack.compatible_adapter) == nullptr) {
    return fail(fmt::format("policy pack {}: compatible_adapter {} is not registered", pack.name, pack.compatible_adapter));
  }
  if (auto file = policy_pack_file_name(pack); !file) return fail(std::move(file.error()));
  if (pack.artifact_version == 0) {
    return fail(fmt::format("policy pack {}: artifact_version must be >= 1 (it is the rollback pin)", pack.name));
  }
  // folder_name_of replaces only colons, so a slash or backslash in the pack's name is still there
  // and fails this test.
  if (!is_plain_name(folder_name_of(pack.name))) {
    return fail(fmt::format("policy pack {} does not make a plain folder name", pack.name));
  }
  return {};
}

// Step 13: arms grouped by (scope, base model), groups in the order they first appear.
Check check_generations(const std::vector<AdapterDef>& adapters) {
  struct Group {
    std::string scope;
    std::string base;
    std::vector<std::uint32_t> versions;
  };
  // The vector keeps the order of first appearance, which decides the group reported first; the
  // map only finds a group's position. It stores indices because growing the vector may move the
  // groups.
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> index;
  for (const AdapterDef& adapter : adapters) {
    // Two arms of one adapter cannot share a group once validate_adapter_arms has passed: they
    // need bases of different runtimes. The versions in a group therefore come from different
    // adapters.
    for (const auto* arm : {&adapter.gguf, &adapter.mlx}) {
      if (!*arm) continue;
      // The scope's length keeps two pairs from making one key.
      const std::string key = fmt::format("{}:{}{}", adapter.scope.size(), adapter.scope, (*arm)->base_model);
      // Scope "a" on base "bc" gives "1:abc" and scope "ab" on base "c" gives "2:abc"; without the
      // length both would be "abc". groups.size() is read before the push below, so it is the
      // index the new group is about to get.
      auto [at, added] = index.try_emplace(key, groups.size());
      if (added) groups.push_back(Group{adapter.scope, (*arm)->base_model, {}});
      groups[at->second].versions.push_back((*arm)->artifact_version);
    }
  }
  for (const Group& group : groups) {
    if (group.versions.size() > kMaxGenerations) {
      return fail(fmt::format("scope {} on base {} registers {} generations (max {}: N + N-1)", group.scope, group.base,
                              group.versions.size(), kMaxGenerations));
    }
    // Comparing one pair is enough, as larger groups were refused just above. Versions 3 and 3
    // fail; 3 and 4 pass in either order, and a gap such as 1 and 7 passes too.
    if (group.versions.size() == 2 && group.versions[0] == group.versions[1]) {
      return fail(fmt::format("scope {} on base {} registers two generations at one artifact_version", group.scope,
                              group.base));
    }
  }
  return {};
}

}  // namespace

// Answers the first exact match, or null. The pointer leads into `list` and is valid only while
// that vector lives and is not changed.
const ModelEntry* find_model_in(const std::vector<ModelEntry>& list, std::string_view name) {
  auto it = std::find_if(list.begin(), list.end(), [&](const ModelEntry& entry) { return entry.name == name; });
  return it == list.end() ? nullptr : &*it;
}

// As with find_model_in, the pointer leads into the caller's vector, so it must not be kept across
// a change or move of it.
const AdapterDef* find_adapter_in(const std::vector<AdapterDef>& adapters, std::string_view name) {
  auto it = std::find_if(adapters.begin(), adapters.end(), [&](const AdapterDef& a) { return a.name == name; });
  return it == adapters.end() ? nullptr : &*it;
}

// The result is a view into `url`, which must outlive it. Only the last slash counts: "a/b.pack"
// gives "b.pack", a text without a slash comes back whole, and a query part would stay in the
// name.
std::string_view url_file_name(std::string_view url) {
  const auto slash = url.rfind('/');
  return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

// Turns "palisor-tuned:x-y-v1" into "palisor-tuned-x-y-v1". Nothing else is changed, so callers
// still test the result with is_plain_name.
std::string folder_name_of(std::string_view name) {
  std::string folder(name);
  std::replace(folder.begin(), folder.end(), ':', '-');
  return folder;
}

// Keeps a name to a single path component, which the archive unpacking relies on for member names
// too. The explicit length 3 is needed because the set ends in a NUL character, which a view built
// from the bare literal would drop. Dots inside a name are fine: "a..b" passes.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::expected<std::string, std::string> policy_pack_file_name(const policy_pack::PolicyPackDef& pack) {
  const std::string_view file = url_file_name(pack.url);
  if (file.size() <= 4 || !ends_with_pack(file) || !is_plain_name(file)) {
    return fail(fmt::format("policy pack {} has a malformed .pack URL", pack.name));
  }
  // Returns a copy, since `file` only views the pack's URL; the name keeps its original letter
  // case.
  return std::string(file);
}

// The gguf arm is checked first, so its fault is the one reported when both arms are bad.
// load_adapter_registry passes only the base models here, which makes an arm built on a composite
// fail as an unknown base.
Check validate_adapter_arms(const AdapterDef& adapter, const std::vector<ModelEntry>& models) {
  if (!adapter.gguf && !adapter.mlx) return fail(fmt::format("adapter {} has no runtime arm", adapter.name));
  if (adapter.gguf) {
    if (auto checked = check_arm_against(adapter, *adapter.gguf, SidecarRuntime::LlamaCpp, models); !checked) {
      return checked;
    }
  }
  if (adapter.mlx) return check_arm_against(adapter, *adapter.mlx, SidecarRuntime::Mlx, models);
  return {};
}

// Entries without an adapter are not composites and pass at once. `models` should hold bases and
// composites together, so that a composite used as a base is found and named as such below.
Check validate_composite_entry(const ModelEntry& entry, const std::vector<AdapterDef>& adapters,
                               const std::vector<ModelEntry>& models) {
  if (!entry.adapter) return {};
  if (!entry.name.starts_with("palisor-tuned")) {
    return fail(fmt::format("composite {} must use a palisor-tuned* name (prefix drives UI grouping)", entry.name));
  }
  // composite_to_model clears these three fields, so an entry it built passes; one that still
  // carries them would claim its base's file as its own.
  if (entry.gguf_file || entry.mlx_repo || entry.download_url) {
    return fail(fmt::format("composite {} must carry no base artifact (gguf_file/mlx_repo/download_url)", entry.name));
  }
  const AdapterDef* adapter = find_adapter_in(adapters, *entry.adapter);
  if (adapter == nullptr) return fail(fmt::format("composite {}: unknown adapter {}", entry.name, *entry.adapter));
  const auto& arm = adapter->arm_for(entry.runtime);
  if (!arm) {
    return fail(fmt::format("composite {}: adapter {} has no {} arm", entry.name, adapter->name,
                            runtime_text(entry.runtime)));
  }
  const ModelEntry* base = find_model_in(models, arm->base_model);
  if (base == nullptr) return fail(fmt::format("composite {}: unknown base model {}", entry.name, arm->base_model));
  if (base->adapter) {
    return fail(fmt::format("composite {}: base {} must not itself be composite", entry.name, base->name));
  }
  // arm_for answers the gguf arm for whatever is not Mlx, so finding an arm does not by itself
  // prove that the two runtimes agree.
  if (entry.runtime != base->runtime) {
    return fail(fmt::format("composite {}: runtime {} differs from base {} runtime {}", entry.name,
                            runtime_text(entry.runtime), base->name, runtime_text(base->runtime)));
  }
  if (entry.template_name != base->template_name) {
    return fail(fmt::format("composite {}: template {} differs from base {} template {}", entry.name,
                            entry.template_name, base->name, base->template_name));
  }
  return {};
}

std::expected<ModelEntry, std::string> composite_to_model(const CompositeDef& composite,
                                                          const std::vector<AdapterDef>& adapters,
                                                          const std::vector<ModelEntry>& bases) {
  const AdapterDef* adapter = find_adapter_in(adapters, composite.adapter);
  if (adapter == nullptr) return fail(fmt::format("composite {}: unknown adapter {}", composite.name, composite.adapter));
  const auto& arm = adapter->arm_for(composite.runtime);
  if (!arm) {
    return fail(fmt::format("composite {}: adapter {} has no {} arm", composite.name, adapter->name,
                            runtime_text(composite.runtime)));
  }
  const ModelEntry* base = find_model_in(bases, arm->base_model);
  if (base == nullptr) return fail(fmt::format("composite {}: unknown base model {}", composite.name, arm->base_model));
  // Starts from a full copy, so settings not touched below, template_name among them, are
  // inherited from the base.
  ModelEntry entry = *base;
  entry.name = composite.name;
  entry.adapter = composite.adapter;
  entry.runtime = composite.runtime;
  // These fields describe the base's own download; left in place they would give the composite the
  // base's size, source and pins.
  entry.size_bytes.reset();
  entry.gguf_file.reset();
  entry.mlx_repo.reset();
  entry.mlx_revision.reset();
  entry.download_url.reset();
  entry.mirror_url.reset();
  entry.sha256_hash.reset();
  return entry;
}

std::expected<AdapterRegistry, std::string> load_adapter_registry(std::string_view text,
                                                                  const std::vector<ModelEntry>& bases) {
  auto file = read_registry_file(text);
  if (!file) return fail("not a registry file: " + file.error());
  // Only the exact version is read; an older document is refused like a newer one.
  if (file->schema_version != kRegistrySchemaVersion) {
    return fail(fmt::format("schema_version {} (this build reads {})", file->schema_version, kRegistrySchemaVersion));
  }
  for (const ModelEntry& base : bases) {
    if (base.adapter) return fail(fmt::format("base list holds composite {}", base.name));
    if (base.gguf_file && !is_plain_name(*base.gguf_file)) {
      return fail(fmt::format("base {}: gguf_file {} is not a plain file name", base.name, *base.gguf_file));
    }
  }

  // Adapters and packs have a set each, so an adapter and a pack may share a name. Bases and
  // composites share model_names, because they end up in one model list: a composite named like a
  // base fails as a duplicate model name.
  std::unordered_set<std::string> adapter_names;
  std::unordered_set<std::string> pack_names;
  std::unordered_set<std::string> model_names;
  const auto by_name = [](const auto& item) -> const std::string& { return item.name; };
  if (auto c = unique_names(file->adapters, "adapter", by_name, adapter_names); !c) return fail(c.error());
  if (auto c = unique_names(file->policy_packs, "policy pack", by_name, pack_names); !c) return fail(c.error());
  if (auto c = unique_names(bases, "model", by_name, model_names); !c) return fail(c.error());
  if (auto c = unique_names(file->composites, "model", by_name, model_names); !c) return fail(c.error());

  // Both checks run on one adapter before the next is looked at, so a wrong contract in the first
  // adapter is reported ahead of a bad arm in the second.
  for (const AdapterDef& adapter : file->adapters) {
    if (auto c = validate_adapter_arms(adapter, bases); !c) return fail(c.error());
    if (auto c = check_adapter_rest(adapter); !c) return fail(c.error());
  }

  AdapterRegistry registry;
  // All composites are built before the first is validated, because validation looks names up in
  // the combined list made after this loop.
  for (const CompositeDef& composite : file->composites) {
    auto entry = composite_to_model(composite, file->adapters, bases);
    if (!entry) return fail(std::move(entry.error()));
    registry.composite_models.push_back(std::move(*entry));
  }
  std::vector<ModelEntry> models = bases;
  models.insert(models.end(), registry.composite_models.begin(), registry.composite_models.end());
  for (const ModelEntry& entry : registry.composite_models) {
    if (auto c = validate_composite_entry(entry, file->adapters, models); !c) return fail(c.error());
    if (!is_plain_name(folder_name_of(entry.name))) {
      return fail(fmt::format("composite {} does not make a plain folder name", entry.name));
    }
  }

  for (const AdapterDef& adapter : file->adapters) {
    if (auto c = one_composite_per_arm(adapter, registry.composite_models); !c) return fail(c.error());
  }
  for (const AdapterDef& adapter : file->adapters) {
    // Together with check_policy_pack below, which requires the named adapter to exist, a count of
    // exactly one pairs packs and adapters one to one.
    const auto packs = std::count_if(file->policy_packs.begin(), file->policy_packs.end(),
                                     [&](const auto& pack) { return pack.compatible_adapter == adapter.name; });
    if (packs != 1) {
      return fail(fmt::format("adapter {}: {} policy packs name it as compatible_adapter (exactly one required)",
                              adapter.name, packs));
    }
  }
  for (const auto& pack : file->policy_packs) {
    if (auto c = check_policy_pack(pack, file->adapters); !c) return fail(c.error());
  }
  if (auto c = check_generations(file->adapters); !c) return fail(c.error());

  // The moves come last because the checks above still read these lists from `file`. A failure
  // returns before this point, so a partly filled registry is never handed out.
  registry.adapters = std::move(file->adapters);
  registry.policy_packs = std::move(file->policy_packs);
  return registry;
}

}  // namespace palisor::models
