// Reading a landed bundle back for review: companion_read_landed_bundle (the manifest, its digest
// and the whole journal) and companion_read_landed_clip (one member's bytes as Base64). On every
// call, before anything is answered, each sealed member read opens under this computer's inbox
// key, the envelope is checked again under the token's checkout-channel key of the stored pairing
// record, and the member bytes match the manifest's digest. Read-only: no file and no row changes,
// nothing is logged. The only wait is the pairing record's load on the credential vault lane; the
// files are read on the blocking thread that load answers on.
#pragma once

#include "bundle_transfer/member_name.hpp"
#include "companion/inbox.hpp"
#include "companion_crypto/secret_bytes.hpp"
#include "core/command.hpp"
#include "core/json.hpp"
#include "platform/fs/fs_ops.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace palisor::bundle_transfer {

// The result of companion_read_landed_bundle, for the command reference: its JSON object.
struct LandedBundleView {};
std::vector<std::string> record_fields(std::type_identity<LandedBundleView>);

// A landed member's plaintext, or its open-error text: "missing" when the file, its folder or the
// inbox does not exist; otherwise "can't be read on this computer ({reason})" with the sealed
// inbox's reason ("authentication failed", "no database key installed", a link refused, …).
// `roots` may have been opened without creating the folders (a closed inbox reads as missing).
std::expected<std::string, std::string> open_landed_member(companion::BundleRoots& roots, std::string_view token,
                                                           const MemberName& member, fs::FsOps& files);

// The landed-bundle view of a validated token under its checkout-channel key: {"manifest": {v,
// token, members [{id, kind, size, sha256}]}, "manifestSha256", "journal"}, members in this order.
// The failure is the command's error text.
std::expected<OrderedJson, std::string> read_landed_bundle(const std::filesystem::path& data_dir, std::string_view token,
                                                           const companion_crypto::Key32& checkout_key,
                                                           fs::FsOps& files = fs::real_fs());

// The member's plaintext in standard Base64 with padding, for a validated token under its
// checkout-channel key. The failure is the command's error text.
std::expected<std::string, std::string> read_landed_clip(const std::filesystem::path& data_dir, std::string_view token,
                                                         const MemberName& member,
                                                         const companion_crypto::Key32& checkout_key,
                                                         fs::FsOps& files = fs::real_fs());

// companion_read_landed_bundle (token) and companion_read_landed_clip (token, memberId), deferred.
std::vector<command::CommandSpec> landed_read_commands();

}  // namespace palisor::bundle_transfer
