/*
 * Builds the model list by walking the catalogue once and looking on disk for each listed entry's
 * files. A base model needs its model file alone; a composite needs its adapter's arm for the
 * runtime, the base that arm names and the adapter file. Gaps in a composite only lower its status
 * or drop keys, whereas a failing models folder or a base without a file name ends the whole list
 * with an error.
 */
#include "models/model_list.hpp"

#include "models/models_folder.hpp"

namespace palisor::models {
namespace {

// The keys every entry shares, in their order, with "status" in its place.
OrderedJson entry_json(const ModelEntry& entry, std::string_view status) {
  OrderedJson out = OrderedJson::object();
  out["name"] = entry.name;
  out["display_name"] = entry.display_name;
  out["size_mb"] = entry.size_mb;
  out["context_size"] = entry.context_size;
  out["status"] = status;
  out["description"] = entry.description;
  out["stability"] = entry.stability;
  out["template"] = entry.template_name;
  out["think_suppression"] = think_suppression_name(entry.think_suppression);
  out["sampling"] = sampling_json(entry.sampling);
  out["runtime"] = runtime_json_name(entry.runtime);
  return out;
}

std::string_view status_word(bool available) { return available ? "available" : "not_downloaded"; }

}  // namespace

std::optional<std::string> composite_base_model(const ModelEntry& entry, const std::vector<AdapterDef>& adapters) {
  if (!entry.adapter) return std::nullopt;
  const AdapterDef* adapter = find_adapter_in(adapters, *entry.adapter);
  if (adapter == nullptr) return std::nullopt;
  const auto& arm = adapter->arm_for(entry.runtime);
  if (!arm) return std::nullopt;
  return arm->base_model;
}

std::uint64_t adapter_size_mb(std::uint64_t bytes) {
  // Testing the remainder, not adding 999,999 first, keeps a huge size from overflowing: 1,000,000
  // gives 1, 1,000,001 gives 2, and 0 gives 0, which the next line raises to 1.
  const std::uint64_t mb = bytes / 1'000'000 + (bytes % 1'000'000 != 0 ? 1 : 0);
  return mb < 1 ? 1 : mb;
}

std::expected<OrderedJson, std::string> list_models(const ModelCatalogue& catalogue, const IoPorts& io) {
  auto folder = ensure_models_dir(io);
  if (!folder) return std::unexpected(std::move(folder.error()));
  const std::vector<AdapterDef>& adapters = catalogue.registry().adapters;
  // Must stay the folder name adapters_dir uses, or installed adapters would show as not
  // downloaded.
  const std::filesystem::path adapters_folder = *folder / "adapters";
  OrderedJson list = OrderedJson::array();
  for (const ModelEntry& entry : catalogue.entries()) {
    // Skipped before the file name check, so an mlx entry without gguf_file does not fail the
    // list.
    if (entry.runtime == SidecarRuntime::Mlx) continue;
    if (!entry.adapter) {
      if (!entry.gguf_file) return std::unexpected(std::string("LlamaCpp models must have gguf_file"));
      OrderedJson item = entry_json(entry, status_word(path_reports(*folder / *entry.gguf_file, io)));
      item["user_selectable"] = true;
      list.push_back(std::move(item));
      continue;
    }
    const AdapterDef* adapter = find_adapter_in(adapters, *entry.adapter);
    const AdapterArm* arm = adapter != nullptr && adapter->arm_for(entry.runtime) ? &*adapter->arm_for(entry.runtime) : nullptr;
    const std::optional<std::string> base_model = composite_base_model(entry, adapters);
    // Stays empty, and its key is left out, when no base is named or the catalogue lacks it; false
    // also covers a base whose check failed.
    std::optional<bool> base_installed;
    if (base_model) {
      if (auto base = catalogue.find(*base_model)) base_installed = base_file_present(*base, io).value_or(false);
    }
    // The adapter file is looked up only once the arm and the base are there.
    const bool available = arm != nullptr && base_installed.value_or(false) &&
                           validate_adapter_path(entry.name, arm->artifact.url, adapters_folder, io).has_value();
    OrderedJson item = entry_json(entry, status_word(available));
    if (base_model) item["base_model"] = *base_model;
    if (arm != nullptr) item["adapter_size_mb"] = adapter_size_mb(arm->artifact.bytes);
    if (base_installed) item["base_installed"] = *base_installed;
    item["user_selectable"] = false;
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace palisor::models
