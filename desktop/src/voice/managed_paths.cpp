/*
 * Checks paths handed to the voice commands by resolving both the value and its permitted base on
 * disk and comparing the results. Both checks share one resolver; they differ in the base, in
 * whether the base itself passes, and in the recording check's further demand for a regular file.
 */
#include "voice/managed_paths.hpp"

#include <fmt/format.h>

#include <system_error>

namespace palisor::voice {
namespace {

namespace stdfs = std::filesystem;

// `value` resolved (links followed, a missing tail kept as written) when it lies inside the
// resolved `base`, or at it when `allow_base`.
bool resolves_inside(std::string_view value, const stdfs::path& base, bool allow_base, stdfs::path* resolved_out) {
  // A NUL would end the name early at a system call, so the path opened would differ from the one
  // compared.
  if (value.empty() || value.find('\0') != std::string_view::npos) return false;
  const stdfs::path path{std::string(value)};
  if (!path.is_absolute()) return false;
  std::error_code error;
  // canonical fails unless the base exists, so every value is refused until that folder has been
  // made.
  const stdfs::path root = stdfs::canonical(base, error);
  if (error) return false;
  const stdfs::path resolved = stdfs::weakly_canonical(path, error);
  if (error) return false;
  // Whole components are compared, not characters: against /d/palisor-data, the path
  // /d/palisor-data-old/a.wav differs at the last root component and is refused.
  auto [root_end, at] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
  if (root_end != root.end()) return false;
  if (at == resolved.end() && !allow_base) return false;
  if (resolved_out != nullptr) *resolved_out = resolved;
  return true;
}

}  // namespace

std::expected<void, std::string> check_model_path(std::string_view key, std::string_view value,
                                                  const stdfs::path& data_dir) {
  if (resolves_inside(value, data_dir / "palisor-data" / "audio-models", true, nullptr)) return {};
  return std::unexpected(fmt::format("{} must be inside palisor-data/audio-models", key));
}

std::expected<void, std::string> check_audio_path(std::string_view value, const stdfs::path& data_dir) {
  stdfs::path resolved;
  std::error_code error;
  if (resolves_inside(value, data_dir / "palisor-data", false, &resolved) && stdfs::is_regular_file(resolved, error)) {
    return {};
  }
  return std::unexpected(std::string("audioPath must be a file inside palisor-data"));
}

}  // namespace palisor::voice
