/*
 * Keeps the members of a bundle in its staging folder while they arrive in chunks, and checks them
 * before use. Nearly all access goes through open_staged_folder, which finds the folder a member
 * belongs in without creating it; only append_staged_chunk makes folders. A transfer asks for the
 * staged length, appends at exactly that offset, and verifies size and digest once the member is
 * whole. The file on disk is the only record of progress, so a transfer can resume from its
 * length.
 */
#include "bundle_transfer/staged_members.hpp"

#include "bundle_transfer/no_follow.hpp"
#include "companion_crypto/digest_text.hpp"
#include "core/owned_folder.hpp"
#include "core/sha256.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <map>
#include <memory>
#include <span>
#include <utility>

namespace palisor::bundle_transfer {
namespace {

// The member's folder inside an existing staging folder, opened without following links.
struct StagedFolder {
  // May be open while present is false: the bundle folder is there but its "clips" folder is not.
  fs::File bundle;
  fs::File clips;
  bool in_clips = false;
  bool present = false;  // false: the bundle folder or its "clips" folder does not exist
  // The folder holding the member, or null.
  fs::File* folder() { return !present ? nullptr : in_clips ? &clips : &bundle; }
};

std::expected<StagedFolder, std::string> open_staged_folder(companion::BundleRoots& roots, std::string_view token,
                                                            const MemberName& member, fs::FsOps& files) {
  StagedFolder staged;
  // Set before the early return, so that folder() picks the right one after append_staged_chunk
  // has made the missing folders.
  staged.in_clips = member.is_clip();
  auto bundle = companion::open_subfolder(roots.staging, token, files);
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  if (!*bundle) return staged;
  staged.bundle = std::move(**bundle);
  auto folder = member_folder(staged.bundle, member, staged.clips, files);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // Only whether there is a folder is kept. The pointer may refer into this local struct, which
  // moves on return; folder() works it out anew.
  staged.present = *folder != nullptr;
  return staged;
}

// Creates `name` inside `parent` unless it exists, then opens it without following a link.
std::expected<fs::File, std::string> make_subfolder(fs::File& parent, std::string_view name, fs::FsOps& files) {
  // A folder that already exists is as good as a new one; 0700 gives access to the owner alone.
  if (auto made = files.create_folder_at(parent, name, 0700); !made && made.error().error_number() != EEXIST) {
    return std::unexpected(std::move(made.error().message));
  }
  auto opened = companion::open_subfolder(parent, name, files);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The folder vanished between its creation and the open; it is reported as the system would
  // report a missing one.
  if (!*opened) return std::unexpected(fs::FsError::from_errno(ENOENT).message);
  return std::move(**opened);
}

}  // namespace

// The offset at which append_staged_chunk accepts the next chunk. An unsafe token, a missing
// folder or file, a failed look-up and anything but a regular file all count as 0.
std::uint64_t staged_member_len(companion::BundleRoots& roots, std::string_view token, const MemberName& member,
                                fs::FsOps& files) {
  if (!companion::validate_safe_token(token)) return 0;
  auto staged = open_staged_folder(roots, token, member, files);
  if (!staged || staged->folder() == nullptr) return 0;
  auto meta = files.metadata_at(*staged->folder(), member_leaf_name(member));
  if (!meta || meta->type != fs::FileType::Regular) return 0;
  return meta->size;
}

// Appends only at the current end and answers the new length. With 300 bytes staged, a chunk of
// 200 at offset 300 answers 500, while offset 250 or 400 is refused with both numbers. A repeated
// chunk is thus never written twice.
std::expected<std::uint64_t, StagingError> append_staged_chunk(companion::BundleRoots& roots, std::string_view token,
                                                               std::string_view member_id, std::uint64_t offset,
                                                               std::string_view data, fs::FsOps& files) {
  if (!companion::validate_safe_token(token)) return std::unexpected(StagingError::unsafe_token(token));
  auto member = parse_member_name(member_id);
  if (!member) return std::unexpected(std::move(member.error()));
  const std::string leaf = member_leaf_name(*member);

  auto staged = open_staged_folder(roots, token, *member, files);
  if (!staged) return std::unexpected(StagingError::io(staged.error()));
  std::uint64_t length = 0;
  if (staged->folder() != nullptr) {
    if (auto meta = files.metadata_at(*staged->folder(), leaf); meta && meta->type == fs::FileType::Regular) length = meta->size;
  }
  // Checked before any folder is made, so a refused chunk leaves nothing behind on disk.
  if (length != offset) return std::unexpected(StagingError::offset_gap(length, offset));

  if (staged->folder() == nullptr) {
    // The bundle folder may already be open with only "clips" missing; then just that one is made.
    if (!staged->bundle.is_open()) {
      auto bundle = make_subfolder(roots.staging, token, files);
      if (!bundle) return std::unexpected(StagingError::io(bundle.error()));
      staged->bundle = std::move(*bundle);
    }
    if (member->is_clip()) {
      auto clips = make_subfolder(staged->bundle, "clips", files);
      if (!clips) return std::unexpected(StagingError::io(clips.error()));
      staged->clips = std::move(*clips);
    }
    staged->present = true;
  }

  auto file = open_file_no_follow(*staged->folder(), leaf, offset == 0 ? OpenMode::CreateNew : OpenMode::Append, files);
  // An empty staged file also has length 0, so the first chunk may find it there; it is then
  // appended to instead of failing.
  if (!file && offset == 0 && file.error().error_number() == EEXIST) {
    file = open_file_no_follow(*staged->folder(), leaf, OpenMode::Append, files);
  }
  if (!file) return std::unexpected(StagingError::io(file.error().message));
  if (auto written = files.write_all(*file, data); !written) return std::unexpected(StagingError::io(written.error().message));
  // Closed by hand because a write error may show up only at the close; the new length is answered
  // only after that.
  if (auto closed = files.close(*file); !closed) return std::unexpected(StagingError::io(closed.error().message));
  return offset + data.size();
}

std::optional<std::string> read_staged_member(companion::BundleRoots& roots, std::string_view token,
                                              const MemberName& member, fs::FsOps& files) {
  if (!companion::validate_safe_token(token)) return std::nullopt;
  auto staged = open_staged_folder(roots, token, member, files);
  // The reason is dropped on purpose of the return type: missing and unreadable look the same to
  // the caller.
  if (!staged || staged->folder() == nullptr) return std::nullopt;
  auto bytes = read_file_no_follow(*staged->folder(), member_leaf_name(member), files);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::expected<BundleManifest, std::string> load_staged_manifest(companion::BundleRoots& roots, std::string_view token,
                                                                std::string_view digest, fs::FsOps& files) {
  if (!companion::validate_safe_token(token)) return std::unexpected(fmt::format("unsafe token {}", token));
  auto bytes = read_staged_member(roots, token, MemberName::manifest(), files);
  // Also the answer when the manifest exists but could not be read, since read_staged_member does
  // not tell the two apart.
  if (!bytes) return std::unexpected(std::string("missing manifest.json"));
  // Compared over the raw bytes before parsing, so the parser sees only the manifest the caller's
  // digest names.
  if (companion_crypto::sha256_digest_text(*bytes) != digest) return std::unexpected(std::string("manifest digest mismatch"));
  auto manifest = parse_bundle_manifest(*bytes);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  std::uint64_t total = 0;
  // Each member must have a staged file of its own: ids that name one file (clips/1.aac and
  // clips/01.aac) would append one member's chunks to the other's confirmed bytes.
  std::map<std::pair<MemberName::Kind, std::uint32_t>, std::string_view> staged_files;
  for (const BundleMember& member : manifest->members) {
    auto name = parse_member_name(member.id);
    if (!name) return std::unexpected(name.error().display());
    // The manifest and the envelope have staged names of their own; a listed member of that name
    // would share their file.
    if (name->kind == MemberName::Kind::Manifest || name->kind == MemberName::Kind::Envelope) {
      return std::unexpected(fmt::format("bundle member {} is a file the bundle holds of its own", member.id));
    }
    // The key is the parsed name, not the id's text. An insertion that fails leaves the earlier
    // entry in place, so the messages can name the id listed first. The views point into the
    // manifest's members, so the manifest must not be moved before the loop is done.
    const auto [taken, added] = staged_files.try_emplace({name->kind, name->clip}, member.id);
    if (!added) {
      if (taken->second == member.id) return std::unexpected(fmt::format("bundle member {} is listed twice", member.id));
      return std::unexpected(fmt::format("bundle members {} and {} name one staged file {}", taken->second, member.id,
                                         member_file_name(*name)));
    }
    // Must stay ahead of the addition: the bound on each size is what keeps the total from
    // overflowing.
    if (member.size > kMaxMemberBytes) {
      return std::unexpected(fmt::format("bundle member {} is larger than {} bytes", member.id, kMaxMemberBytes));
    }
    total += member.size;  // at most 2^28 per member, so no overflow before the check below trips
    if (total > kMaxBundleBytes) return std::unexpected(fmt::format("bundle {} is larger than {} bytes", token, kMaxBundleBytes));
  }
  return std::move(*manifest);
}

// False means the staged bytes are missing or are not the expected ones; an error means they could
// not be checked.
std::expected<bool, StagingError> verify_staged_member(companion::BundleRoots& roots, std::string_view token,
                                                       const MemberName& member, std::string_view digest,
                                                       std::uint64_t size, fs::FsOps& files) {
  if (!companion::validate_safe_token(token)) return std::unexpected(StagingError::unsafe_token(token));
  auto staged = open_staged_folder(roots, token, member, files);
  if (!staged) return std::unexpected(StagingError::io(staged.error()));
  if (staged->folder() == nullptr) return false;
  const std::string leaf = member_leaf_name(member);
  auto meta = files.metadata_at(*staged->folder(), leaf);
  // A cheap look at the size first: with 300 of 500 bytes staged, the answer is false without
  // reading the file.
  if (!meta || meta->size != size) return false;  // a missing file is not confirmed, even for size 0

  auto file = open_file_no_follow(*staged->folder(), leaf, OpenMode::Read, files);
  if (!file) return std::unexpected(StagingError::io(file.error().message));
  Sha256 sha;
  // Not cleared first: every byte hashed was just read.
  const auto buffer = std::make_unique_for_overwrite<char[]>(kVerifyReadBytes);
  std::uint64_t offset = 0;
  for (;;) {
    auto got = files.read_at(*file, offset, std::span(buffer.get(), kVerifyReadBytes));
    if (!got) return std::unexpected(StagingError::io(got.error().message));
    if (*got == 0) break;
    sha.update(std::string_view(buffer.get(), *got));
    offset += *got;
  }
  // The bytes actually read are counted again, as the file may have changed since its size was
  // looked up. Size and digest must both match.
  return offset == size && sha.finish() == digest;
}

std::expected<void, StagingError> remove_staged_member(companion::BundleRoots& roots, std::string_view token,
                                                       const MemberName& member, fs::FsOps& files) {
  if (!companion::validate_safe_token(token)) return std::unexpected(StagingError::unsafe_token(token));
  auto staged = open_staged_folder(roots, token, member, files);
  if (!staged) return std::unexpected(StagingError::io(staged.error()));
  // No folder means no member, so there is nothing to remove and the call succeeds.
  if (staged->folder() == nullptr) return {};
  // Only a regular file is the member the puller wrote: a link of its name stays, with a Warn line.
  const std::string leaf = member_leaf_name(member);
  auto removed = owned_folder::remove_own_file_at(files, *staged->folder(), leaf, staged->folder()->path() / leaf,
                                                  "palisor_lib::bundle_transfer");
  // A file that is already gone counts as removed, so the call can be repeated.
  if (!removed && removed.error().error_number() != ENOENT) {
    return std::unexpected(StagingError::io(removed.error().message));
  }
  return {};
}

}  // namespace palisor::bundle_transfer
