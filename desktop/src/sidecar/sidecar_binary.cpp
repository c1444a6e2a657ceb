/*
 * Turns a kind of child into the full path of its program: a file name for the kind, a folder to
 * join it to, then a check that the path exists. Each failure comes back as a text, and a kind
 * without a name ends the search before the file system is touched.
 */
#include "sidecar/sidecar_binary.hpp"

#include <fmt/format.h>

#include <system_error>

#ifndef PALISOR_TARGET_TRIPLE
#define PALISOR_TARGET_TRIPLE "unknown"
#endif

namespace palisor::sidecar {

std::expected<std::string, std::string> sidecar_binary_name(SidecarKind kind) {
  switch (kind) {
    case SidecarKind::Infer: return std::string("palisor-infer");
    case SidecarKind::Audio: return std::string("palisor-audio");
    case SidecarKind::Mlx: break;
  }
  return std::unexpected(fmt::format(
      "MLX sidecar requires Apple Silicon (aarch64-apple-darwin); current target {} is not supported. Use a GGUF "
      "model.",
      PALISOR_TARGET_TRIPLE));
}

std::expected<std::filesystem::path, std::string> resolve_sidecar_binary(
    SidecarKind kind, const std::optional<std::filesystem::path>& folder) {
  auto name = sidecar_binary_name(kind);
  if (!name) return std::unexpected(std::move(name.error()));
  std::filesystem::path directory;
  if (folder) {
    directory = *folder;
  } else {
    // The link gives the executable's own place, whatever the working directory or argv[0] is.
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected(fmt::format("Failed to get current exe: {}", error.message()));
    if (!exe.has_parent_path()) return std::unexpected(std::string("Failed to get exe directory"));
    directory = exe.parent_path();
  }
  const std::filesystem::path program = directory / *name;
  // With an error_code a missing path is reported here instead of thrown; links are followed, so a
  // dangling one counts as missing.
  std::error_code error;
  (void)std::filesystem::status(program, error);
  if (error) {
    if (kind == SidecarKind::Audio) return std::unexpected(fmt::format("Audio sidecar binary not found at: {}", program.string()));
    return std::unexpected(fmt::format("Sidecar binary not found at: {}", program.string()));
  }
  return program;
}

}  // namespace palisor::sidecar
