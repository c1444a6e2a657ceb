// The bundle inbox and staging folders of the application data folder: the bundle-token grammar,
// the names a bundle's folder holds, the two roots opened once without following links (every
// later step is relative to their descriptors), the listing of landed tokens, the removal of stale
// staging copies, and the start-up clean-up of interrupted landings (the instance lock's holder's).
// Synchronous file-system calls without shared state; any thread (one BundleRoots is used by one
// thread at a time).
#pragma once

#include "core/owned_folder.hpp"
#include "platform/fs/fs_ops.hpp"

#include <cstdint>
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

// What a bundle's folder (staging, landing or landed) holds: three member files at its top, and
// the clips folder, in which clip n is "{n}.aac" (n in plain decimal, an unsigned 32-bit value).
inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::string_view kEnvelopeFile = "envelope.json";
inline constexpr std::string_view kJournalFile = "journal.jsonl";
inline constexpr std::string_view kClipsFolder = "clips";
inline constexpr std::string_view kClipSuffix = ".aac";

// The clip number a clip's file name stands for, when it is one the program writes ("7.aac", never
// "07.aac"); nothing otherwise.
std::optional<std::uint32_t> clip_number_of(std::string_view leaf);

// The shape of a bundle's folder: the member files and the clips folder, nothing else. A folder
// holding anything else is no bundle's, and no removal of one goes into it.
const owned_folder::OwnTree& bundle_folder_shape();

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
// root that is a link, the system's text for any other failure. Without `create` a missing root
// is left missing and its File stays closed (the start-up clean-up and the reads change nothing).
std::expected<BundleRoots, std::string> open_bundle_roots(const std::filesystem::path& data_dir, fs::FsOps& files,
                                                         bool create = true);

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

// Removes the token's staging folder with its contents when it holds only what a bundle's folder
// holds (bundle_folder_shape): a link in its place, or a folder holding anything else, is left
// whole with a Warn line. Every error is dropped.
void clear_bundle_staging(BundleRoots& roots, std::string_view token, fs::FsOps& files);
void clear_bundle_staging(const std::filesystem::path& data_dir, std::string_view token, fs::FsOps& files);

// The start-up clean-up, for the instance lock's holder only (another copy may be landing): removes
// every BundleInbox folder named by a safe token followed by ".sealing" (a landing that was
// interrupted) when it holds only what a landing writes, else leaves it whole with a WARN record
// (a failure is a WARN record too, and the next entry follows), then clears the staging folders of
// the landed tokens. Never fails; roots that cannot be opened are a WARN record.
void clean_up_bundle_inbox(BundleRoots& roots, fs::FsOps& files);
void clean_up_bundle_inbox(const std::filesystem::path& data_dir, fs::FsOps& files);

}  // namespace palisor::companion
