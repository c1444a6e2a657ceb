// The landing of a fully verified staged bundle: every member the manifest names, with
// "manifest.json" and "envelope.json", is sealed under the inbox key into BundleInbox/<token>.sealing
// (each file created new, sealed and written in pieces of 1 MiB and flushed; the folders flushed
// too), and one rename that never replaces (RENAME_NOREPLACE) makes it BundleInbox/<token>. Then
// the staging folder goes. All steps are relative to the open roots. Used on the bundle receiver thread.
#pragma once

#include "bundle_transfer/bundle_records.hpp"
#include "bundle_transfer/member_name.hpp"
#include "bundle_transfer/staging_error.hpp"
#include "companion/inbox.hpp"
#include "platform/fs/fs_ops.hpp"

#include <expected>
#include <string_view>
#include <vector>

namespace palisor::bundle_transfer {

// The members a landing seals, and so the members a landed bundle holds: the manifest, the
// envelope, then the manifest's members in its order, each once.
std::vector<MemberName> members_to_seal(const BundleManifest& manifest);

// Lands the staged bundle of `token`. Failures: UnsafeToken, or Io with "refusing symlinked
// directory {}", the system's text, "{path} already exists", "no database key installed",
// "refusing reparse point at {}". A failure leaves the staging folder untouched; a partly filled
// landing folder is removed by the next landing of the token or the start-up clean-up. A staging
// folder that cannot be removed afterwards is a WARN record, not a failure.
std::expected<void, StagingError> land_staged_bundle(companion::BundleRoots& roots, std::string_view token,
                                                     const BundleManifest& manifest, fs::FsOps& files);

}  // namespace palisor::bundle_transfer
