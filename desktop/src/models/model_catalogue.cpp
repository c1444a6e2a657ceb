/*
 * Joins the base models and the registry's composites into one set, and serves the program's own
 * set through a cell that loads it on demand. The free functions go through program_catalogue to
 * CatalogueCell::get, whose loader reads ProgramSources. install_model_sources can change those
 * sources only until that loader has run, so it must come before the first lookup. After a
 * successful load nothing changes the set, which is why readers need no lock.
 */
#include "models/model_catalogue.hpp"

#include "core/panic.hpp"
#include "models/builtin_catalogue.hpp"
#include "models/registry_text.hpp"

#include <fmt/format.h>

namespace palisor::models {

std::expected<ModelCatalogue, std::string> ModelCatalogue::load(std::string_view registry_text,
                                                                std::vector<ModelEntry> bases) {
  // The registry is checked against the bases first; they are moved into the catalogue only
  // afterwards.
  auto registry = load_adapter_registry(registry_text, bases);
  if (!registry) return std::unexpected(std::move(registry.error()));
  return ModelCatalogue(std::move(bases), std::move(*registry));
}

std::vector<ModelEntry> ModelCatalogue::entries() const {
  std::vector<ModelEntry> all = bases_;
  all.insert(all.end(), registry_.composite_models.begin(), registry_.composite_models.end());
  return all;
}

std::optional<ModelEntry> ModelCatalogue::find(std::string_view id) const {
  // Bases are searched first, so a base model wins over a composite of the same name.
  if (const ModelEntry* base = find_model_in(bases_, id)) return *base;
  if (const ModelEntry* composite = find_model_in(registry_.composite_models, id)) return *composite;
  return std::nullopt;
}

std::optional<AdapterDef> ModelCatalogue::find_adapter(std::string_view name) const {
  if (const AdapterDef* adapter = find_adapter_in(registry_.adapters, name)) return *adapter;
  return std::nullopt;
}

std::expected<void, std::string> ModelCatalogue::validate_adapter_against_catalogue(const AdapterDef& adapter) const {
  // entries() builds a fresh joined list for the check, so an arm may name a base or a composite
  // and still be looked up.
  return validate_adapter_arms(adapter, entries());
}

std::expected<void, std::string> ModelCatalogue::validated_composite(const ModelEntry& entry,
                                                                     const std::vector<AdapterDef>& adapters) const {
  return validate_composite_entry(entry, adapters, entries());
}

const ModelCatalogue& CatalogueCell::get() {
  // The fast path: the acquire load pairs with the release store below, so a thread that sees the
  // pointer also sees the finished catalogue.
  if (const ModelCatalogue* ready = ready_.load(std::memory_order_acquire)) return *ready;
  std::lock_guard lock(mutex_);
  // Checked again under the lock, because a caller that waited here finds the load already done or
  // failed and must not run the loader twice.
  if (!loaded_ && !failure_) {
    auto catalogue = loader_();
    if (catalogue) {
      loaded_.emplace(std::move(*catalogue));
      // Published only once the catalogue stands in its final place. The pointer and the
      // references handed out lead into loaded_, so it must never be reset or replaced.
      ready_.store(&*loaded_, std::memory_order_release);
    } else {
      failure_ = fmt::format("{} is invalid: {}", source_, catalogue.error());
    }
  }
  // After a failure ready_ stays null, so later calls come through the lock to this line and raise
  // the stored text without loading again.
  if (failure_) panic(*failure_);
  return *loaded_;
}

namespace {

struct ProgramSources {
  std::mutex mutex;
  bool taken = false;  // set when the load takes the sources; they never change after that
  std::vector<ModelEntry> bases = builtin_model_catalogue();
  std::string registry_text{embedded_registry_text()};
};

// A function-local static is built at the first call, under the language's own locking, so it does
// not depend on the order in which globals are initialised.
ProgramSources& program_sources() {
  static ProgramSources sources;
  return sources;
}

CatalogueCell& program_cell() {
  static CatalogueCell cell(std::string(registry_source_path()), [] {
    ProgramSources& sources = program_sources();
    // Held through the whole load, so an install arriving meanwhile waits and is then refused. The
    // cell's mutex is already held here; install_model_sources takes only this one, so the two
    // cannot deadlock.
    std::lock_guard lock(sources.mutex);
    // Set before the outcome is known, so a failed load closes the sources too.
    sources.taken = true;
    return ModelCatalogue::load(sources.registry_text, sources.bases);
  });
  return cell;
}

}  // namespace

bool install_model_sources(std::vector<ModelEntry> bases, std::string registry_text) {
  ProgramSources& sources = program_sources();
  std::lock_guard lock(sources.mutex);
  if (sources.taken) return false;
  sources.bases = std::move(bases);
  sources.registry_text = std::move(registry_text);
  return true;
}

const ModelCatalogue& program_catalogue() { return program_cell().get(); }

// These helpers copy out of the shared set; a caller with many lookups can hold the
// program_catalogue() reference instead.
std::vector<ModelEntry> model_catalogue() { return program_catalogue().entries(); }
std::optional<ModelEntry> find_catalogue_model(std::string_view id) { return program_catalogue().find(id); }
std::vector<AdapterDef> registry_adapters() { return program_catalogue().registry().adapters; }
std::vector<policy_pack::PolicyPackDef> registry_policy_packs() { return program_catalogue().registry().policy_packs; }
std::vector<ModelEntry> registry_composite_models() { return program_catalogue().registry().composite_models; }
std::optional<AdapterDef> find_registry_adapter(std::string_view name) {
  return program_catalogue().find_adapter(name);
}
std::expected<void, std::string> validate_adapter_against_catalogue(const AdapterDef& adapter) {
  return program_catalogue().validate_adapter_against_catalogue(adapter);
}
std::expected<void, std::string> validated_composite(const ModelEntry& entry, const std::vector<AdapterDef>& adapters) {
  return program_catalogue().validated_composite(entry, adapters);
}

}  // namespace palisor::models
