/*
 * Converts SidecarRuntime to its JSON name and its message word; the way back takes the exact JSON
 * names only, so "Mlx" from runtime_text reads as nothing.
 */
#include "models/sidecar_runtime.hpp"

namespace palisor::models {

std::string_view runtime_json_name(SidecarRuntime runtime) {
  return runtime == SidecarRuntime::Mlx ? "mlx" : "llama_cpp";
}

std::string_view runtime_text(SidecarRuntime runtime) { return runtime == SidecarRuntime::Mlx ? "Mlx" : "LlamaCpp"; }

std::optional<SidecarRuntime> runtime_from_json_name(std::string_view name) {
  if (name == "llama_cpp") return SidecarRuntime::LlamaCpp;
  if (name == "mlx") return SidecarRuntime::Mlx;
  return std::nullopt;
}

}  // namespace palisor::models
