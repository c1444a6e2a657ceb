// What serving a catalogue model needs: the runtime that serves it, where its base weights are,
// and for a composite its installed adapter file, checked against the registry's rules again.
// Any thread; reads the catalogue, the environment and the file system, changes nothing.
#pragma once

#include "core/io_ports.hpp"
#include "models/model_catalogue.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::models {

inline constexpr std::string_view kForceLlamaCppVariable = "PALISOR_FORCE_LLAMACPP";

// Whether PALISOR_FORCE_LLAMACPP is set: valid UTF-8 whose ASCII lower case is exactly "1",
// "on", "yes" or "true" (nothing trimmed).
bool force_llama_cpp(const fs::EnvLookup& env);

// The runtime of a model: "Unknown model: {}", or with PALISOR_FORCE_LLAMACPP set an mlx model is
// refused ("PALISOR_FORCE_LLAMACPP is set but model {} has no llama.cpp variant. …").
std::expected<SidecarRuntime, std::string> select_model_runtime(const ModelCatalogue& catalogue, std::string_view id,
                                                                const IoPorts& io = {});

// The same over the program's catalogue.
std::expected<SidecarRuntime, std::string> select_model_runtime(std::string_view id, const IoPorts& io = {});

// Where a base model's weights are: its mlx_repo for mlx (no file check), else the full path of
// its gguf_file in the models folder, which must be there ("Model not downloaded: {}").
std::expected<std::string, std::string> base_model_location(const ModelEntry& entry, SidecarRuntime runtime,
                                                            std::string_view id, const IoPorts& io = {});

struct ServingModel {
  std::string name;        // the requested id
  std::string model_path;  // GGUF file path (llama.cpp) or MLX repository
  std::string template_name;
  std::optional<std::string> model_revision;  // mlx only
  std::optional<std::string> adapter_path;    // composites only
  SidecarRuntime runtime = SidecarRuntime::LlamaCpp;
  bool operator==(const ServingModel&) const = default;
};

// Resolves a catalogue id for serving; the first failing check's text.
std::expected<ServingModel, std::string> resolve_serving_model(const ModelCatalogue& catalogue, std::string_view id,
                                                               const IoPorts& io = {});
// The same over the program's catalogue.
std::expected<ServingModel, std::string> resolve_serving_model(std::string_view id, const IoPorts& io = {});

}  // namespace palisor::models
