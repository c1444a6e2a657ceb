/*
 * Turns a staged bundle folder into a sealed inbox entry that appears in one step. The work
 * happens in a sibling folder named with the sealing suffix: leftovers are cleared, the key is
 * derived, and each member is streamed from staging into a new sealed file. Files are flushed
 * first, then their folders, then the rename gives the folder the token's own name. Up to that
 * rename a failure is returned and staging is kept; after it, failures are only logged. No digest
 * is compared here, so the manifest passed in must already have been verified against the staged
 * files.
 */
#include "bundle_transfer/landing.hpp"

#include "bundle_transfer/member_name.hpp"
#include "bundle_transfer/no_follow.hpp"
#include "bundle_transfer/sealed_inbox.hpp"
#include "core/logging.hpp"
#include "core/owned_folder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace palisor::bundle_transfer {
namespace {

constexpr std::string_view kLogTarget = "palisor_lib::bundle_transfer";

// Carries over the message alone: the errno is gone afterwards, so a caller that treats ENOENT
// differently has to test the FsError before converting it.
StagingError io(const fs::FsError& error) { return StagingError::io(error.message); }

// An absent folder comes back from open_subfolder as an empty optional, not as an error. A landing
// can't go on without the folder, so absence becomes ENOENT here.
std::expected<fs::File, StagingError> open_folder_in(fs::File& parent, std::string_view name, fs::FsOps& files) {
  auto opened = companion::open_subfolder(parent, name, files);
  if (!opened) return std::unexpected(StagingError::io(opened.error()));
  if (!*opened) return std::unexpected(io(fs::FsError::from_errno(ENOENT)));
  return std::move(**opened);
}

}  // namespace

// Ids are compared after parsing, so members "clips/2.aac", "journal.jsonl", "clips/02.aac" give
// manifest, envelope, clip 2, journal. Comparing the raw text would list clip 2 twice, and its
// second CreateNew would fail with EEXIST. An id that doesn't parse is left out without an error.
std::vector<MemberName> members_to_seal(const BundleManifest& manifest) {
  std::vector<MemberName> members = {MemberName::manifest(), MemberName::envelope()};
  for (const BundleMember& entry : manifest.members) {
    auto name = parse_member_name(entry.id);
    if (name && std::find(members.begin(), members.end(), *name) == members.end()) members.push_back(*name);
  }
  return members;
}

std::expected<void, StagingError> land_staged_bundle(companion::BundleRoots& roots, std::string_view token,
                                                     const BundleManifest& manifest, fs::FsOps& files) {
  // The token becomes a folder name below, so it is checked before any path is built from it.
  if (!companion::validate_safe_token(token)) return std::unexpected(StagingError::unsafe_token(token));
  auto staging = open_folder_in(roots.staging, token, files);
  if (!staging) return std::unexpected(std::move(staging.error()));

  const std::string sealing = std::string(token) + std::string(companion::kSealingSuffix);
  // An earlier landing of this token that was cut short goes, when it holds only what a landing writes.
  const std::filesystem::path sealing_path = roots.inbox.path() / sealing;
  auto cleared = owned_folder::remove_own_tree_at(files, roots.inbox, sealing, companion::bundle_folder_shape(),
                                                  sealing_path, kLogTarget);
  // ENOENT only means that no earlier landing was left behind. A result of false means the folder
  // was kept because of what it holds; going on would then fail at create_folder_at, with a less
  // helpful text.
  if (!cleared && cleared.error().error_number() != ENOENT) return std::unexpected(io(cleared.error()));
  if (cleared && !*cleared) {
    return std::unexpected(StagingError::io(
        fmt::format("{} is not a landing of the program's own: it is left where it is", sealing_path.string())));
  }
  // An early exit that saves sealing a whole bundle for nothing. It is not the guarantee: an entry
  // that appears after this check is still refused by the no-replace rename.
  if (files.metadata_at(roots.inbox, token)) {
    return std::unexpected(StagingError::io(fmt::format("{} already exists", (roots.inbox.path() / std::string(token)).string())));
  }
  // Derived before the sealing folder is created, so a computer without a key is left with no
  // half-made landing.
  auto key = derive_inbox_key();  // wiped by its destructor on every way out
  if (!key) return std::unexpected(StagingError::io(key.error()));

  if (auto made = files.create_folder_at(roots.inbox, sealing, 0700); !made) return std::unexpected(io(made.error()));
  auto landing = open_folder_in(roots.inbox, sealing, files);
  if (!landing) return std::unexpected(std::move(landing.error()));
  // Made even for a bundle without clips, so the open and the flush of this folder need no special
  // case.
  if (auto made = files.create_folder_at(*landing, "clips", 0700); !made) return std::unexpected(io(made.error()));
  auto landing_clips = open_folder_in(*landing, "clips", files);
  if (!landing_clips) return std::unexpected(std::move(landing_clips.error()));

  for (const MemberName& member : members_to_seal(manifest)) {
    // For a clip, source points at this object, so it has to outlive every use of source in this
    // round.
    fs::File staged_clips;
    auto source = member_folder(*staging, member, staged_clips, files);
    if (!source) return std::unexpected(StagingError::io(source.error()));
    if (*source == nullptr) return std::unexpected(io(fs::FsError::from_errno(ENOENT)));
    const std::string leaf = member_leaf_name(member);
    auto staged = open_file_no_follow(**source, leaf, OpenMode::Read, files);
    if (!staged) return std::unexpected(io(staged.error()));
    fs::File& target_folder = member.is_clip() ? *landing_clips : *landing;
    auto target = open_file_no_follow(target_folder, leaf, OpenMode::CreateNew, files);
    if (!target) return std::unexpected(io(target.error()));
    // Sealed in pieces: a member of any size costs one piece of memory, and the file is not
    // visible under its bundle's name until the rename below.
    if (auto sealed = seal_inbox_file(key->view(), token, member, *staged, *target, files); !sealed) {
      return std::unexpected(io(sealed.error()));
    }
    if (auto synced = files.sync_file(*target); !synced) return std::unexpected(io(synced.error()));
    // Closed by hand because an error reported at closing must stop the landing before the rename.
    if (auto closed = files.close(*target); !closed) return std::unexpected(io(closed.error()));
  }
  if (auto synced = files.sync_file(*landing_clips); !synced) return std::unexpected(io(synced.error()));
  if (auto synced = files.sync_file(*landing); !synced) return std::unexpected(io(synced.error()));
  // On failure the sealed copy stays under its sealing name and staging is still whole, so the
  // landing can be repeated.
  if (auto renamed = files.rename_at_no_replace(roots.inbox, sealing, token); !renamed) {
    return std::unexpected(io(renamed.error()));
  }
  // The bundle is visible from here on: what follows cannot undo the landing.
  if (auto synced = files.sync_file(roots.inbox); !synced) {
    logging::warn(kLogTarget, "[bundle] landed {} but could not flush the inbox folder: {}", token, synced.error().message);
  }

  // Staging that holds anything but the bundle's members is left whole, with a Warn line.
  if (auto gone = owned_folder::remove_own_tree_at(files, roots.staging, token, companion::bundle_folder_shape(),
                                                   roots.staging.path() / std::string(token), kLogTarget);
      !gone) {
    logging::warn(kLogTarget, "[bundle] landed {} but could not delete its staging dir: {}", token, gone.error().message);
  }
  return {};
}

}  // namespace palisor::bundle_transfer
