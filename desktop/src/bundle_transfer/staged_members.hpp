// The staging folder of a bundle being pulled (BundleStaging/<token>): the member files in plain
// form, appended chunk by chunk (each chunk opens, appends and closes, so a crash loses at most
// the chunk being written), their staged lengths, the reads of the manifest and the envelope, the
// member check (size, then SHA-256 in reads of 1 MiB) and the removal of one member. Every step is
// relative to the open staging root; links are refused, never followed. Used on the bundle
// receiver thread.
#pragma once

#include "bundle_transfer/bundle_records.hpp"
#include "bundle_transfer/member_name.hpp"
#include "bundle_transfer/staging_error.hpp"
#include "companion/inbox.hpp"
#include "platform/fs/fs_ops.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::bundle_transfer {

// Bounds on what a manifest may claim, checked when it is loaded.
inline constexpr std::uint64_t kMaxMemberBytes = 268435456;   // 256 MiB
inline constexpr std::uint64_t kMaxBundleBytes = 1073741824;  // 1 GiB
inline constexpr std::size_t kVerifyReadBytes = 1048576;

// The size of the staged file; 0 when it is missing or cannot be read.
std::uint64_t staged_member_len(companion::BundleRoots& roots, std::string_view token, const MemberName& member,
                                fs::FsOps& files);

// Appends `data` to the member's staged file when `offset` is its staged length (else OffsetGap
// with both), creating the folders and, at offset 0, the file. Answers the new length.
std::expected<std::uint64_t, StagingError> append_staged_chunk(companion::BundleRoots& roots, std::string_view token,
                                                               std::string_view member_id, std::uint64_t offset,
                                                               std::string_view data, fs::FsOps& files);

// The whole staged file; nothing on any failure (a link in the path included).
std::optional<std::string> read_staged_member(companion::BundleRoots& roots, std::string_view token,
                                              const MemberName& member, fs::FsOps& files);

// The staged manifest when its digest text equals `digest`, it parses, every member id is a
// member name other than "manifest.json" and "envelope.json", no two ids name one staged file,
// and no member claims more than 256 MiB nor all together more than 1 GiB; else why not
// ("missing manifest.json", "manifest digest mismatch", the reader's text, "unsafe member id {}",
// "bundle member {} is a file the bundle holds of its own", "bundle member {} is listed twice",
// "bundle members {} and {} name one staged file {}", "bundle member {} is larger than 268435456
// bytes", "bundle {} is larger than 1073741824 bytes").
std::expected<BundleManifest, std::string> load_staged_manifest(companion::BundleRoots& roots, std::string_view token,
                                                                std::string_view digest, fs::FsOps& files);

// Whether the staged file has exactly `size` bytes and the SHA-256 digest text `digest`; a link in
// the path or a failed read is an Io error.
std::expected<bool, StagingError> verify_staged_member(companion::BundleRoots& roots, std::string_view token,
                                                       const MemberName& member, std::string_view digest,
                                                       std::uint64_t size, fs::FsOps& files);

// Deletes the staged file; a missing one is no failure.
std::expected<void, StagingError> remove_staged_member(companion::BundleRoots& roots, std::string_view token,
                                                       const MemberName& member, fs::FsOps& files);

}  // namespace palisor::bundle_transfer
