// The model catalogue: the base models followed by one composite per registry composite, with
// the registry they came from. `ModelCatalogue` is one immutable loaded set (tests build their
// own); the free functions serve the program's one set, loaded on first use from the installed
// sources (by default the built-in base models and the embedded registry document). Everything
// here is safe from any thread; lookups hand out copies.
#pragma once

#include "models/adapter_registry.hpp"

#include <atomic>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::models {

class ModelCatalogue {
 public:
  // Loads a registry document against the base models: the set, or the failing check's message.
  static std::expected<ModelCatalogue, std::string> load(std::string_view registry_text, std::vector<ModelEntry> bases);

  // The base models, then the composites in registry order.
  std::vector<ModelEntry> entries() const;
  // The first entry whose name equals the id byte for byte.
  std::optional<ModelEntry> find(std::string_view id) const;
  const std::vector<ModelEntry>& bases() const { return bases_; }
  const AdapterRegistry& registry() const { return registry_; }
  std::optional<AdapterDef> find_adapter(std::string_view name) const;

  // validate_adapter_arms against every entry.
  std::expected<void, std::string> validate_adapter_against_catalogue(const AdapterDef& adapter) const;
  // validate_composite_entry with every entry as the model list.
  std::expected<void, std::string> validated_composite(const ModelEntry& entry,
                                                       const std::vector<AdapterDef>& adapters) const;

 private:
  ModelCatalogue(std::vector<ModelEntry> bases, AdapterRegistry registry)
      : bases_(std::move(bases)), registry_(std::move(registry)) {}
  std::vector<ModelEntry> bases_;  // never composites
  AdapterRegistry registry_;
};

// Loads a catalogue at most once and serves it: concurrent first callers wait for one load; a
// failed load raises the fatal error "{source} is invalid: {message}" (a Panic) for that and every
// later call, so nothing partial is ever served.
class CatalogueCell {
 public:
  using Loader = std::function<std::expected<ModelCatalogue, std::string>()>;
  CatalogueCell(std::string source, Loader loader) : source_(std::move(source)), loader_(std::move(loader)) {}

  const ModelCatalogue& get();

 private:
  mutable std::mutex mutex_;
  std::string source_;
  Loader loader_;
  std::optional<ModelCatalogue> loaded_;
  std::optional<std::string> failure_;  // the fatal text, once a load failed
  std::atomic<const ModelCatalogue*> ready_{nullptr};
};

// Replaces the sources of the program's catalogue: the base models and the registry document.
// For tests and drivers, before first use; answers false and changes nothing once the catalogue
// was loaded.
bool install_model_sources(std::vector<ModelEntry> bases, std::string registry_text);

// The program's catalogue, loaded on first use (a load failure is the fatal error above).
const ModelCatalogue& program_catalogue();

// The program's catalogue and registry, as copies.
std::vector<ModelEntry> model_catalogue();
std::optional<ModelEntry> find_catalogue_model(std::string_view id);
std::vector<AdapterDef> registry_adapters();
std::vector<policy_pack::PolicyPackDef> registry_policy_packs();
std::vector<ModelEntry> registry_composite_models();
std::optional<AdapterDef> find_registry_adapter(std::string_view name);
std::expected<void, std::string> validate_adapter_against_catalogue(const AdapterDef& adapter);
std::expected<void, std::string> validated_composite(const ModelEntry& entry, const std::vector<AdapterDef>& adapters);

}  // namespace palisor::models
