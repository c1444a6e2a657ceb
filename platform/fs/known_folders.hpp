// The per-user base folders of the XDG base-directory rules, as pure functions over an
// environment lookup so tests inject their own. Safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::fs {

// Answers an environment variable's value, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The lookup of the process environment.
EnvLookup process_environment();

// $XDG_DATA_HOME, else $HOME/.local/share; nothing when neither gives an absolute path.
std::optional<std::filesystem::path> user_data_home(const EnvLookup& env);

// $XDG_STATE_HOME, else $HOME/.local/state; nothing when neither gives an absolute path.
std::optional<std::filesystem::path> user_state_home(const EnvLookup& env);

}  // namespace palisor::fs
