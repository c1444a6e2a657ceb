#include "serving_world.hpp"

#include "core/json.hpp"
#include "models/model_catalogue.hpp"
#include "models/models_folder.hpp"
#include "prompt_library/prompt_sets.hpp"

#include <fstream>
#include <stdexcept>

namespace palisor::testing {
namespace {

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

std::string pack_document(std::string_view adapter, std::optional<std::string_view> without, int contract_version) {
  namespace pl = prompt_library;
  OrderedJson entries = OrderedJson::object();
  auto add = [&](std::string_view key) {
    // An empty `without` equals no key, so nothing is left out; neither is anything for a key
    // outside the sets.
    if (key != without) entries[std::string(key)] = "text of " + std::string(key);
  };
  for (const auto& k : pl::kDigestPromptKeys) add(k.key);
  for (const auto& k : pl::kSummaryPromptKeys) add(k.key);
  for (const auto& k : pl::kCrossSessionPromptKeys) add(k.key);
  for (const auto& k : pl::kHypothesisPromptKeys) add(k.key);
  for (const auto k : pl::kWebPromptKeys) add(k);
  OrderedJson pack = OrderedJson::object();
  pack["pack_version"] = 1;
  pack["compatible_adapter"] = adapter;
  pack["contract_version"] = contract_version;
  pack["entries"] = std::move(entries);
  return pack.dump();
}

ServingWorld::ServingWorld() {
  const std::string base = temp_.path().string();
  // The lambda holds its own copy of the path, so a copied `io` doesn't refer back to this object.
  // Other variables read as unset, whatever the test's real environment holds.
  io.env = [base](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME") return base;
    return std::nullopt;
  };
}

void ServingWorld::put_base(std::string_view model) const {
  auto entry = models::find_catalogue_model(model);
  if (!entry || !entry->gguf_file) throw std::logic_error("not a built-in llama.cpp model");
  write_file(models_dir() / *entry->gguf_file, "gguf");
}

void ServingWorld::put_adapter(std::string_view composite) const {
  auto entry = models::find_catalogue_model(composite);
  if (!entry || !entry->adapter) throw std::logic_error("not a shipped composite");
  // The composite's entry gives the adapter's name, and the registry's adapter gives the URL from
  // which the file name comes. The folder is named after the composite, not the adapter.
  auto adapter = models::find_registry_adapter(*entry->adapter);
  write_file(models_dir() / "adapters" / models::folder_name_of(composite) /
                 std::string(models::url_file_name(adapter->gguf->artifact.url)),
             "adapter");
}

std::filesystem::path ServingWorld::pack_path(std::string_view adapter) const {
  for (const auto& pack : models::registry_policy_packs()) {
    // The first pack made for the adapter wins.
    if (pack.compatible_adapter == adapter) return *models::installed_pack_path(pack, io);
  }
  throw std::logic_error("no pack for the adapter");
}

std::filesystem::path ServingWorld::put_pack(std::string_view adapter, std::string_view bytes) const {
  const std::filesystem::path path = pack_path(adapter);
  write_file(path, bytes);
  return path;
}

}  // namespace palisor::testing
