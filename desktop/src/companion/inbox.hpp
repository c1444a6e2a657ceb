// The bundle inbox and staging folders of the application data folder: the bundle-token grammar,
// the two roots opened once without following links (every later step is relative to their
// descriptors), the listing of landed tokens, the removal of stale staging copies,
// and the start-up clean-up of interrupted landings. Synchronous file-system calls without shared
// state; any thread (one BundleRoots is used by one thread at a time).
#pragma once

#include "platform/fs/fs_ops.hpp"

#include <expected>
#include <filesystem>
#include <optional>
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

// The two roots of one data folder, each an open folder descriptor (O_DIRECTORY|O_NOFOLLOW).
struct BundleRoots {
  std::filesystem::path data_dir;
  fs::File inbox;    // <data folder>/BundleInbox
  fs::File staging;  // <data folder>/BundleStaging
};

// Creates the missing roots (0700) and opens both: "refusing symlinked directory {path}" for a
// root that is a link, the system's text for any other failure.
std::expected<BundleRoots, std::string> open_bundle_roots(const std::filesystem::path& data_dir, fs::FsOps& files);

// Opens the folder `name` of the open folder `parent` without following a link: nothing when
// there is no such entry, "refusing symlinked directory {path}" when it is a link, the system's
// text for anything else (a file in its place included).
std::expected<std::optional<fs::File>, std::string> open_subfolder(fs::File& parent, std::string_view name,
                                                                   fs::FsOps& files);

// The names in a BundleInbox folder, or the listing's error.
fs::FsResult<std::vector<std::string>> list_inbox_dir(const std::filesystem::path& inbox, fs::FsOps& files);

// The safe tokens that name folders of BundleInbox (a link is not a folder here), in ascending
// byte order; empty when the folder cannot be listed.
std::vector<std::string> list_inbox_tokens(BundleRoots& roots, fs::FsOps& files);
std::vector<std::string> list_inbox_tokens(const std::filesystem::path& data_dir, fs::FsOps& files);

// Removes the token's staging folder with its contents unless it is a symbolic link; every error
// is dropped.
void clear_bundle_staging(BundleRoots& roots, std::string_view token, fs::FsOps& files);
void clear_bundle_staging(const std::filesystem::path& data_dir, std::string_view token, fs::FsOps& files);

// The start-up clean-up: removes every BundleInbox entry named by a safe token followed by
// ".sealing" (a landing that was interrupted; a failure is a WARN record and the next entry
// follows), then clears the staging folders of the landed tokens. Never fails; roots that cannot
// be opened are a WARN record.
void clean_up_bundle_inbox(BundleRoots& roots, fs::FsOps& files);
void clean_up_bundle_inbox(const std::filesystem::path& data_dir, fs::FsOps& files);

}  // namespace palisor::companion
