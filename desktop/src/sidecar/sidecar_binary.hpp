// Where the child programs are: beside the running program's own executable, nowhere else.
// Any thread; reads /proc/self/exe and the file system, changes nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace palisor::sidecar {

// The kind of child: the inference program's runtime byte (0 llama.cpp, 1 MLX) or the voice program.
enum class SidecarKind : std::uint8_t { Infer = 0, Mlx = 1, Audio = 2 };

// "palisor-infer", "palisor-audio", or for MLX "MLX sidecar requires Apple Silicon
// (aarch64-apple-darwin); current target {triple} is not supported. Use a GGUF model."
std::expected<std::string, std::string> sidecar_binary_name(SidecarKind kind);

// The full path of the program in `folder` (default: the folder of /proc/self/exe), which must
// exist: "Sidecar binary not found at: {}" ("Audio sidecar binary not found at: {}" for the voice
// program), "Failed to get current exe: {}", "Failed to get exe directory".
std::expected<std::filesystem::path, std::string> resolve_sidecar_binary(
    SidecarKind kind, const std::optional<std::filesystem::path>& folder = std::nullopt);

}  // namespace palisor::sidecar
