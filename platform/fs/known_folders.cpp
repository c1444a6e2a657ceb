// XDG base folders. A relative or empty XDG value is ignored, as the base-directory rules say.
#include "platform/fs/known_folders.hpp"

#include <cstdlib>

namespace palisor::fs {
namespace {

std::optional<std::filesystem::path> absolute_value(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  // Unset, empty and relative values all end as nothing, so the caller needs just one test before
  // it falls back.
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> base_folder(const EnvLookup& env, std::string_view variable,
                                                 const char* below_home) {
  // The variable wins when it is usable; otherwise HOME must pass the same check. With
  // HOME=/home/u and XDG_DATA_HOME unset, the data folder is /home/u/.local/share.
  if (auto direct = absolute_value(env, variable)) return direct;
  if (auto home = absolute_value(env, "HOME")) return *home / below_home;
  return std::nullopt;
}

}  // namespace

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a NUL-terminated name, which a string_view does not promise, so the name is
    // copied. The value is copied too, because a later change to the environment may overwrite
    // what getenv points to.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::optional<std::filesystem::path> user_data_home(const EnvLookup& env) {
  return base_folder(env, "XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> user_state_home(const EnvLookup& env) {
  return base_folder(env, "XDG_STATE_HOME", ".local/state");
}

}  // namespace palisor::fs
