/*
 * Resolves a model id into what is needed to serve it: runtime, model location and, for a
 * composite, the adapter file. The catalogue entry is looked up first, then select_model_runtime
 * settles the runtime, which decides how base_model_location finds the base. A composite also
 * passes the catalogue's checks before its arm and base are used. Failures come back as text,
 * while a contradiction after a passed check panics.
 */
#include "models/serving_model.hpp"

#include "core/panic.hpp"
#include "models/models_folder.hpp"
#include "platform/text/utf8.hpp"

#include <fmt/format.h>

namespace palisor::models {

bool force_llama_cpp(const fs::EnvLookup& env) {
  std::optional<std::string> value = env(kForceLlamaCppVariable);
  // Unset or not valid UTF-8 counts as off, as does anything outside the four words below. Case is
  // folded for ASCII only and spaces are not trimmed: "TRUE" is on, " 1" is off.
  if (!value || !utf8::is_valid(*value)) return false;
  for (char& c : *value) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return *value == "1" || *value == "on" || *value == "yes" || *value == "true";
}

std::expected<SidecarRuntime, std::string> select_model_runtime(const ModelCatalogue& catalogue, std::string_view id,
                                                                const IoPorts& io) {
  auto entry = catalogue.find(id);
  if (!entry) return std::unexpected(fmt::format("Unknown model: {}", id));
  // The variable does not switch an mlx entry to llama.cpp; it makes the selection fail. Entries
  // of the other runtime are unaffected.
  if (entry->runtime == SidecarRuntime::Mlx && force_llama_cpp(io.env)) {
    return std::unexpected(fmt::format(
        "PALISOR_FORCE_LLAMACPP is set but model {} has no llama.cpp variant. Switch to a GGUF model or unset the env var.",
        id));
  }
  return entry->runtime;
}

std::expected<SidecarRuntime, std::string> select_model_runtime(std::string_view id, const IoPorts& io) {
  return select_model_runtime(program_catalogue(), id, io);
}

std::expected<std::string, std::string> base_model_location(const ModelEntry& entry, SidecarRuntime runtime,
                                                            std::string_view id, const IoPorts& io) {
  // For mlx the location is the repository name, returned without looking at the file system.
  if (runtime == SidecarRuntime::Mlx) {
    if (!entry.mlx_repo) return std::unexpected(fmt::format("MLX model {} has no mlx_repo configured", id));
    return *entry.mlx_repo;
  }
  if (!entry.gguf_file) return std::unexpected(fmt::format("llama.cpp model {} has no gguf_file configured", id));
  auto folder = models_dir(io);
  if (!folder) return std::unexpected(std::move(folder.error()));
  const std::filesystem::path path = *folder / *entry.gguf_file;
  // A check that fails for another reason, such as an unreadable folder, also ends with this
  // message.
  if (!path_reports(path, io)) return std::unexpected(fmt::format("Model not downloaded: {}", id));
  std::string text = path.string();
  if (!utf8::is_valid(text)) return std::unexpected(std::string("Invalid model path"));
  return text;
}

std::expected<ServingModel, std::string> resolve_serving_model(const ModelCatalogue& catalogue, std::string_view id,
                                                               const IoPorts& io) {
  auto entry = catalogue.find(id);
  if (!entry) return std::unexpected(fmt::format("Unknown model: {}", id));
  auto runtime = select_model_runtime(catalogue, id, io);
  if (!runtime) return std::unexpected(std::move(runtime.error()));

  ServingModel serving;
  serving.name = std::string(id);
  serving.template_name = entry->template_name;
  serving.runtime = *runtime;
  if (!entry->adapter) {
    auto location = base_model_location(*entry, *runtime, id, io);
    if (!location) return std::unexpected(std::move(location.error()));
    serving.model_path = std::move(*location);
    if (*runtime == SidecarRuntime::Mlx) serving.model_revision = entry->mlx_revision;
    return serving;
  }

  const std::vector<AdapterDef>& adapters = catalogue.registry().adapters;
  // This check has to come first: the lookups below treat a missing adapter, arm or base as a
  // broken program and panic.
  if (auto checked = catalogue.validated_composite(*entry, adapters); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // The composite check established the adapter, its arm for this runtime and that arm's base.
  auto adapter = catalogue.find_adapter(*entry->adapter);
  if (!adapter) panic(fmt::format("composite {} passed its check without its adapter", id));
  if (auto checked = catalogue.validate_adapter_against_catalogue(*adapter); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const auto& arm = adapter->arm_for(*runtime);
  if (!arm) panic(fmt::format("composite {} passed its check without its arm", id));
  auto base = catalogue.find(arm->base_model);
  if (!base) panic(fmt::format("composite {} passed its check without its base model", id));
  // The base's own id is passed, so an error such as "Model not downloaded" names the base model
  // and not the composite.
  auto location = base_model_location(*base, *runtime, arm->base_model, io);
  if (!location) return std::unexpected(std::move(location.error()));
  serving.model_path = std::move(*location);
  auto folder = models_dir(io);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // The folder is joined by hand because adapters_dir would create the models folder, and
  // resolving a model should leave the disk as it is.
  auto adapter_path = validate_adapter_path(id, arm->artifact.url, *folder / "adapters", io);
  if (!adapter_path) return std::unexpected(std::move(adapter_path.error()));
  serving.adapter_path = std::move(*adapter_path);
  // The revision belongs to the base that model_path names, so it is taken from the base entry and
  // not from the composite's.
  if (*runtime == SidecarRuntime::Mlx) serving.model_revision = base->mlx_revision;
  return serving;
}

std::expected<ServingModel, std::string> resolve_serving_model(std::string_view id, const IoPorts& io) {
  return resolve_serving_model(program_catalogue(), id, io);
}

}  // namespace palisor::models
