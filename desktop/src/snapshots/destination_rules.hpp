// Checks of a place the user chose for a copy of their data (a passphrase backup, an exported
// snapshot, a raw export or import): parent references, missing folders, system folders, the
// program's own data and log folders and the credential store's folders are refused. They only look at the file system and keep no state, so
// they may run on any thread at once. Each refusal is one whole user-facing sentence.
#pragma once

#include "platform/fs/fs_ops.hpp"
#include "platform/fs/known_folders.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace palisor::snapshots {

// The resolved destination for the path text received from the web front end, or the refusal.
std::expected<std::filesystem::path, std::string> validate_destination_path(std::string_view text,
                                                                            fs::FsOps& fs = fs::real_fs());

// Refuses a destination whose folder lies in one of the program's own folders or the credential
// store's, or that is such a folder or resolves into one through a link: the application data
// folder (under the running identifier or the built-in one), the credential store's keyrings
// ("keyrings" and the private "palisor-keyring" in the per-user data folder) and the log folder
// (under either identifier). Safe on the text received and on the result of
// `validate_destination_path`.
std::expected<void, std::string> reject_app_data_destination(const std::filesystem::path& destination,
                                                             const fs::EnvLookup& env = fs::process_environment());

// Refuses a destination whose folder is `folder` or lies anywhere below it, or which itself
// resolves to `folder` or below it; both sides resolved.
std::expected<void, std::string> check_outside_folder(const std::filesystem::path& destination,
                                                      const std::filesystem::path& folder);

// The path resolved through its deepest existing ancestor, the missing names appended as given;
// the path unchanged when no ancestor resolves.
std::filesystem::path canonicalize_existing_ancestor(const std::filesystem::path& path);

}  // namespace palisor::snapshots
