// The adapter registry: the adapters of the built-in base models, the composite models that pair
// an adapter with a runtime, and the prompt pack of each adapter, read from one document and
// checked against the base models. Pure functions over values, safe from any thread; the
// program's one loaded registry is served by models/model_sources.hpp.
#pragma once

#include "models/adapter_def.hpp"
#include "models/model_entry.hpp"
#include "policy_pack/policy_pack_def.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::models {

// A loaded registry: immutable once built.
struct AdapterRegistry {
  std::vector<AdapterDef> adapters;         // document order
  std::vector<ModelEntry> composite_models;  // one per composite, document order
  std::vector<policy_pack::PolicyPackDef> policy_packs;  // document order
};

// Reads and checks a registry document against the base models, in the fixed order of the
// checks; answers the registry or the first failing check's message ("not a registry file: …"
// for a document that cannot be read).
std::expected<AdapterRegistry, std::string> load_adapter_registry(std::string_view text,
                                                                  const std::vector<ModelEntry>& bases);

// The arm checks of one adapter against a model list: an arm at all, then for the gguf and the
// mlx arm its base model, runtime and base pin.
std::expected<void, std::string> validate_adapter_arms(const AdapterDef& adapter, const std::vector<ModelEntry>& models);

// The rules a composite entry must keep (an entry without an adapter passes at once).
std::expected<void, std::string> validate_composite_entry(const ModelEntry& entry,
                                                          const std::vector<AdapterDef>& adapters,
                                                          const std::vector<ModelEntry>& models);

// The model entry of a composite: a copy of its arm's base with the composite's name, adapter
// and runtime and no base artefact.
std::expected<ModelEntry, std::string> composite_to_model(const CompositeDef& composite,
                                                          const std::vector<AdapterDef>& adapters,
                                                          const std::vector<ModelEntry>& bases);

// The first entry of `list` whose name equals `name` exactly, or none.
const ModelEntry* find_model_in(const std::vector<ModelEntry>& list, std::string_view name);
const AdapterDef* find_adapter_in(const std::vector<AdapterDef>& adapters, std::string_view name);

// The text after the last "/" of a URL (the whole URL without one).
std::string_view url_file_name(std::string_view url);
// The folder name of a composite or a pack: its name with every ":" replaced by "-".
std::string folder_name_of(std::string_view name);
// Whether a name is one plain path component: not empty, not "." or "..", and holding no "/",
// "\" or NUL.
bool is_plain_name(std::string_view name);

// The installed file name of a pack: the text after the last "/" of its url, when it is longer
// than four characters, ends in ".pack" (any letter case) and is a plain name; else "policy pack
// {} has a malformed .pack URL".
std::expected<std::string, std::string> policy_pack_file_name(const policy_pack::PolicyPackDef& pack);

}  // namespace palisor::models
