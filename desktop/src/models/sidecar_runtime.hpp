// SidecarRuntime: which inference engine serves a model, the installed program and a registry
// arm: llama.cpp (GGUF files) or MLX (a model repository). Pure values, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace palisor::models {

enum class SidecarRuntime : std::uint8_t { LlamaCpp = 0, Mlx = 1 };

// "llama_cpp" or "mlx": the form in JSON (registry document, model list).
std::string_view runtime_json_name(SidecarRuntime runtime);
// "LlamaCpp" or "Mlx": the form in messages.
std::string_view runtime_text(SidecarRuntime runtime);
// The runtime of a JSON name, or nothing for any other text.
std::optional<SidecarRuntime> runtime_from_json_name(std::string_view name);

}  // namespace palisor::models
