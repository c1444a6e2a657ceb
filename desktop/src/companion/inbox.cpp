/*
 * Manages the bundle folders on disk: opens the two roots, checks names against the token grammar
 * and removes leftovers. Callers open the roots once and pass them on, so later steps work from
 * the open folders instead of resolving the paths again; the overloads that take a data folder
 * open the roots for one call without creating them. A name must pass validate_safe_token before
 * anything is removed under it, and removal goes through the one folder shape defined here. The
 * clean-up handles interrupted landings first and then the staging copies of landed tokens.
 */
#include "companion/inbox.hpp"
#include "core/plain_decimal.hpp"
#include "platform/text/utf8.hpp"

#include "core/logging.hpp"
#include "db/snapshot_names.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace palisor::companion {

namespace {

constexpr std::string_view kLogTarget = "palisor_lib::bundle_transfer";

// Spelled out as ASCII ranges, so the answer does not depend on the locale and capitals are
// refused.
bool token_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

std::string refusing_link(const std::filesystem::path& path) {
  return fmt::format("refusing symlinked directory {}", path.string());
}

fs::OpenOptions folder_options() {
  fs::OpenOptions options;
  options.folder = true;
  options.read = true;
  options.write = false;
  options.create = false;
  return options;
}

// Answers an open folder, a closed File for a missing root that may not be created, or an error
// text. Callers must therefore check is_open() before they act below a root opened without
// `create`.
std::expected<fs::File, std::string> open_root(const std::filesystem::path& root, bool create, fs::FsOps& files) {
  auto meta = files.link_metadata(root);
  // Looked at before create_folders, so that a link is refused before anything is created through
  // it.
  if (meta && meta->type == fs::FileType::Symlink) return std::unexpected(refusing_link(root));
  if (!meta && !create) return fs::File();  // a missing root stays missing: nothing below it to act on
  if (auto made = files.create_folders(root, 0700); !made) return std::unexpected(made.error().message);
  auto opened = files.open_folder(root);
  if (!opened) {
    // Reached when a link took the folder's place after the check above; it gets the same text.
    if (opened.error().error_number() == ELOOP) return std::unexpected(refusing_link(root));
    return std::unexpected(opened.error().message);
  }
  return std::move(*opened);
}

}  // namespace

std::expected<std::string, std::string> validate_safe_token(std::string_view token) {
  // The size test comes first because front() on an empty token would be undefined.
  const bool safe = token.size() >= 8 && token.size() <= 64 && token.front() != '_' && token.front() != '-' &&
                    std::all_of(token.begin(), token.end(), token_char);
  if (!safe) return std::unexpected(fmt::format("unsafe token {}", token));
  return std::string(token);
}

std::optional<std::uint32_t> clip_number_of(std::string_view leaf) {
  if (!leaf.ends_with(kClipSuffix)) return std::nullopt;
  // The suffix test above keeps this subtraction from wrapping below zero; "7.aac" leaves "7" to
  // be parsed.
  return plain_decimal<std::uint32_t>(leaf.substr(0, leaf.size() - kClipSuffix.size()));
}

const owned_folder::OwnTree& bundle_folder_shape() {
  // Built once on first use, which the language makes thread-safe, and alive until the program
  // ends, so callers may keep the reference. The clips folder allows no folders of its own.
  static const owned_folder::OwnTree shape{
      [](std::string_view name) { return name == kManifestFile || name == kEnvelopeFile || name == kJournalFile; },
      {{std::string(kClipsFolder), {[](std::string_view name) { return clip_number_of(name).has_value(); }, {}}}}};
  return shape;
}

std::filesystem::path bundle_staging_path(const std::filesystem::path& data_dir, std::string_view token) {
  // Only joins names and checks nothing: the token must already be validated, as an absolute path
  // here would replace the data folder.
  return data_dir / kStagingFolder / token;
}

std::expected<BundleRoots, std::string> open_bundle_roots(const std::filesystem::path& data_dir, fs::FsOps& files,
                                                         bool create) {
  auto inbox = open_root(data_dir / kInboxFolder, create, files);
  if (!inbox) return std::unexpected(std::move(inbox.error()));
  // A failure here returns after the inbox was opened and perhaps created; the created folder
  // stays, and its descriptor closes with `inbox`.
  auto staging = open_root(data_dir / kStagingFolder, create, files);
  if (!staging) return std::unexpected(std::move(staging.error()));
  return BundleRoots{data_dir, std::move(*inbox), std::move(*staging)};
}

std::expected<std::optional<fs::File>, std::string> open_subfolder(fs::File& parent, std::string_view name,
                                                                   fs::FsOps& files) {
  auto opened = files.open_at(parent, name, folder_options());
  if (opened) return std::optional<fs::File>(std::move(*opened));
  const int error = opened.error().error_number();
  if (error == ENOENT) return std::optional<fs::File>();
  // O_NOFOLLOW answers ELOOP for a link; ENOTDIR may also mean a link to a non-folder.
  if (error == ELOOP || error == ENOTDIR) {
    // Tells a link from a plain file, since both can give ENOTDIR. When the entry is no link or
    // cannot be read, the error of the open is the one reported.
    auto meta = files.metadata_at(parent, name);
    if (meta && meta->type == fs::FileType::Symlink) return std::unexpected(refusing_link(parent.path() / name));
  }
  return std::unexpected(opened.error().message);
}

fs::FsResult<std::vector<std::string>> list_inbox_dir(const std::filesystem::path& inbox, fs::FsOps& files) {
  return files.list_folder(inbox);
}

std::vector<std::string> list_inbox_tokens(BundleRoots& roots, fs::FsOps& files) {
  auto names = files.list_open_folder(roots.inbox);
  if (!names) return {};
  std::vector<std::string> tokens;
  for (const std::string& name : *names) {
    // "." is not a token character, so a folder such as "abcd1234.sealing" fails here and an
    // interrupted landing is never listed as landed.
    if (!utf8::is_valid(name) || !validate_safe_token(name)) continue;
    auto meta = files.metadata_at(roots.inbox, name);
    if (meta && meta->type == fs::FileType::Folder) tokens.push_back(name);
  }
  // Folder listings come in no set order; sorting makes the result repeatable.
  std::sort(tokens.begin(), tokens.end());
  return tokens;
}

std::vector<std::string> list_inbox_tokens(const std::filesystem::path& data_dir, fs::FsOps& files) {
  auto roots = open_bundle_roots(data_dir, files, false);
  if (!roots) return {};
  return list_inbox_tokens(*roots, files);
}

void clear_bundle_staging(BundleRoots& roots, std::string_view token, fs::FsOps& files) {
  // The token is checked again here because it becomes a folder name to delete. A closed staging
  // root means there is nothing to clear.
  if (!validate_safe_token(token) || !roots.staging.is_open()) return;
  (void)owned_folder::remove_own_tree_at(files, roots.staging, token, bundle_folder_shape(),
                                         roots.staging.path() / std::string(token), kLogTarget);
}

void clear_bundle_staging(const std::filesystem::path& data_dir, std::string_view token, fs::FsOps& files) {
  if (auto roots = open_bundle_roots(data_dir, files, false)) clear_bundle_staging(*roots, token, files);
}

void clean_up_bundle_inbox(BundleRoots& roots, fs::FsOps& files) {
  if (!roots.inbox.is_open()) return;
  if (auto names = files.list_open_folder(roots.inbox)) {
    for (const std::string& name : *names) {
      if (!utf8::is_valid(name) || !name.ends_with(kSealingSuffix)) continue;
      // "abcd1234.sealing" gives the stem "abcd1234", which must be a token by itself; a folder
      // with some other stem is left alone.
      const std::string_view stem = std::string_view(name).substr(0, name.size() - kSealingSuffix.size());
      if (!validate_safe_token(stem)) continue;
      auto removed = owned_folder::remove_own_tree_at(files, roots.inbox, name, bundle_folder_shape(),
                                                      roots.inbox.path() / name, kLogTarget);
      // ENOENT means the folder is already gone, which is the result wanted, so it is not logged.
      if (!removed && removed.error().error_number() != ENOENT) {
        logging::warn(kLogTarget, "[bundle] could not delete interrupted landing {}: {}", name, removed.error().message);
      }
    }
  }
  for (const std::string& token : list_inbox_tokens(roots, files)) {
    // Asked first because most landed tokens may have no staging copy. Staging folders whose token
    // has not landed are not touched here.
    if (files.metadata_at(roots.staging, token)) clear_bundle_staging(roots, token, files);
  }
}

void clean_up_bundle_inbox(const std::filesystem::path& data_dir, fs::FsOps& files) {
  auto roots = open_bundle_roots(data_dir, files, false);
  if (!roots) {
    logging::warn(kLogTarget, "[bundle] could not open the bundle folders: {}", roots.error());
    return;
  }
  clean_up_bundle_inbox(*roots, files);
}

}  // namespace palisor::companion
