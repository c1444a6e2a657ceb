// The process identity (the application identifier, set once by run()) and the per-user folders
// named after it: the data folder under $XDG_DATA_HOME and the log folder under $XDG_STATE_HOME.
// All functions may be called from any thread; none creates or checks a folder.
#pragma once

#include "platform/fs/known_folders.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace palisor::app_identity {

inline constexpr std::string_view kBuiltInIdentifier = "com.palisor.app";
inline constexpr std::string_view kDevIdentifier = "com.palisor.dev";
inline constexpr std::string_view kDataDirError = "Could not resolve system data directory";
inline constexpr std::string_view kLogDirError = "Could not resolve system log directory";

// Stores the process identity. A second call stops the program: it is a programming error.
void set_identity(std::string identifier);
// The identity, or the built-in identifier while it is unset.
std::string_view identity();
// Whether the identifier is the development identifier or one of its dotted variants.
bool is_dev_identifier(std::string_view identifier);

// The per-user data base folder ($XDG_DATA_HOME, else $HOME/.local/share), or kDataDirError.
std::expected<std::filesystem::path, std::string> resolve_local_app_data(
    const fs::EnvLookup& env = fs::process_environment());
// The data folder: the base folder joined with the identity.
std::expected<std::filesystem::path, std::string> app_data_dir(const fs::EnvLookup& env = fs::process_environment());
// The log folder: $XDG_STATE_HOME (else $HOME/.local/state) joined with the identity, or kLogDirError.
std::expected<std::filesystem::path, std::string> app_log_dir(const fs::EnvLookup& env = fs::process_environment());

}  // namespace palisor::app_identity
