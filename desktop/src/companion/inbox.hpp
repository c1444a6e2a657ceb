// The bundle inbox and staging folders of the application data folder, as far as start-up needs
// them: the bundle-token grammar, the listing of landed tokens, the removal of trees and of stale
// staging copies, and the start-up clean-up of interrupted landings. Synchronous file-system calls
// without shared state; any thread.
#pragma once

#include "platform/fs/fs_ops.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::companion {

inline constexpr std::string_view kInboxFolder = "BundleInbox";
inline constexpr std::string_view kStagingFolder = "BundleStaging";
inline constexpr std::string_view kSealingSuffix = ".sealing";

// The token itself when it is a safe bundle token (8 to 64 bytes; the first a-z or 0-9, every
// other a-z, 0-9, "_" or "-"), else "unsafe token {token}".
std::expected<std::string, std::string> validate_safe_token(std::string_view token);

// The token's staging folder: <data folder>/BundleStaging/<token>.
std::filesystem::path bundle_staging_path(const std::filesystem::path& data_dir, std::string_view token);

// The names in a BundleInbox folder, or the listing's error.
fs::FsResult<std::vector<std::string>> list_inbox_dir(const std::filesystem::path& inbox, fs::FsOps& files);

// The safe tokens that name folders of BundleInbox (links followed), in ascending byte order;
// empty when the folder cannot be listed.
std::vector<std::string> list_inbox_tokens(const std::filesystem::path& data_dir, fs::FsOps& files);

// Removes a file, a link or a folder with everything in it; links are removed, never followed.
// A missing path is an error (ENOENT) for the caller to judge.
fs::FsResult<void> remove_tree(const std::filesystem::path& path, fs::FsOps& files);

// Removes the token's staging folder with its contents unless it is a symbolic link; every error
// is dropped.
void clear_bundle_staging(const std::filesystem::path& data_dir, std::string_view token, fs::FsOps& files);

// The start-up clean-up: removes every BundleInbox entry named by a safe token followed by
// ".sealing" (a landing that was interrupted; a failure is a WARN record and the next entry
// follows), then clears the staging folders of the landed tokens. Never fails.
void clean_up_bundle_inbox(const std::filesystem::path& data_dir, fs::FsOps& files);

}  // namespace palisor::companion
