// The sealed bundle inbox: the inbox key (HKDF-SHA-256 of the installed database key, no salt,
// a fixed 25-byte label), the associated data that binds a sealed file to its token and member
// name, the sealed file format ("PLBX", version 1, a 12-byte nonce, ChaCha20-Poly1305 ciphertext
// and tag: 33 bytes more than the member) and the reads and removals of landed bundles. Every
// step below a root is relative to its open descriptor. Synchronous; any thread.
#pragma once

#include "bundle_transfer/member_name.hpp"
#include "companion/inbox.hpp"
#include "companion_crypto/secret_bytes.hpp"
#include "platform/fs/fs_ops.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace palisor::bundle_transfer {

inline constexpr std::string_view kInboxKeyLabel = "palisor-bundle-inbox-key1";
inline constexpr std::string_view kInboxDataLabel = "palisor-bundle-inbox-ad-1";
static_assert(kInboxKeyLabel.size() == 25 && kInboxDataLabel.size() == 25);
inline constexpr std::string_view kSealedMagic = "PLBX";
inline constexpr std::uint8_t kSealedVersion = 1;
inline constexpr std::size_t kSealedNonceBytes = 12;
inline constexpr std::size_t kSealedOverhead = 33;  // magic, version, nonce and tag

// The inbox key of a database key: HKDF-SHA-256 with an empty salt, the database key as input
// keying material and kInboxKeyLabel as info, 32 bytes.
companion_crypto::Key32 inbox_key_of(std::span<const std::uint8_t, 32> database_key);

// The inbox key of the installed database key, or "no database key installed". Derived afresh
// on every call; the copy of the database key is wiped before it returns.
std::expected<companion_crypto::Key32, std::string> derive_inbox_key();

// kInboxDataLabel, 0x00, the token, 0x00, member_file_name(member).
std::string inbox_associated_data(std::string_view token, const MemberName& member);

inline constexpr std::size_t kSealedHeaderBytes = 17;  // magic, version, nonce
inline constexpr std::size_t kSealedTagBytes = 16;
inline constexpr std::size_t kSealPieceBytes = 1048576;  // what seal_inbox_file holds at once

// The sealed file of `plaintext`: "PLBX", 1, a fresh random nonce, ciphertext and tag.
std::string seal_inbox_member(std::span<const std::uint8_t, 32> key, std::string_view token, const MemberName& member,
                              std::string_view plaintext);

// Writes into the new file `target` the sealed file of what `source` holds from its start to its
// end: the same bytes as seal_inbox_member, read, sealed and written in pieces of
// kSealPieceBytes so that no member is held whole. Failures are the reads' and writes'.
fs::FsResult<void> seal_inbox_file(std::span<const std::uint8_t, 32> key, std::string_view token,
                                   const MemberName& member, fs::File& source, fs::File& target, fs::FsOps& files);

// The plaintext of a sealed file: "sealed file is too short" (under 33 bytes), "not a sealed
// inbox file" (magic or version), "authentication failed".
std::expected<std::string, std::string> open_inbox_member(std::span<const std::uint8_t, 32> key, std::string_view token,
                                                          const MemberName& member, std::string_view sealed);
// The same, opened where the bytes lie: the plaintext is the sealed file's own buffer.
std::expected<std::string, std::string> open_inbox_member(std::span<const std::uint8_t, 32> key, std::string_view token,
                                                          const MemberName& member, std::string&& sealed);

// The member's sealed file opened for reading; nothing when it (or the bundle folder) does not
// exist; else the first failure of open_sealed_inbox_file up to and including the file's open.
std::expected<std::optional<fs::File>, std::string> open_sealed_inbox_member_file(companion::BundleRoots& roots,
                                                                                 std::string_view token,
                                                                                 const MemberName& member,
                                                                                 fs::FsOps& files);

// What read_inbox_member_in_pieces reads and decrypts at once: whole Base64 groups (a multiple of
// 3 bytes) and whole ChaCha20 blocks (a multiple of 64).
inline constexpr std::size_t kOpenPieceBytes = 3 * 262144;

// Reads the open sealed file `file` into `plain` and opens it there, kOpenPieceBytes at a time.
// `sized` is told the plaintext's length once the header passed its checks and `plain` has that
// length, before it is filled (`plain` is not resized after). Each time a further piece is
// decrypted, `decrypted` is told the plaintext's length so far (before the tag is known), so the
// caller may work on `plain` up to there meanwhile but must hand nothing of it out unless the
// answer is success. The failures are the read's text, "sealed file is too short" (under 33
// bytes), "not a sealed inbox file" (magic or version) and "authentication failed" (also for a
// file that shrinks while it is read). After a failure `plain` may hold decrypted bytes: the
// caller wipes it once nothing of its own reads it any more.
std::expected<void, std::string> read_inbox_member_in_pieces(std::span<const std::uint8_t, 32> key,
                                                             std::string_view token, const MemberName& member,
                                                             fs::File& file, fs::FsOps& files, std::string& plain,
                                                             const std::function<void(std::size_t)>& sized,
                                                             const std::function<void(std::size_t)>& decrypted);

// The member's plaintext; nothing when the file (or the bundle folder) does not exist; else the
// first failure in this order: a linked bundle or clips folder ("refusing symlinked directory
// {}"), the read ("refusing reparse point at {}" for a link, or the system's text), "no database
// key installed" (the key is derived before the file is judged), the sealed file's own checks.
std::expected<std::optional<std::string>, std::string> open_sealed_inbox_file(companion::BundleRoots& roots,
                                                                             std::string_view token,
                                                                             const MemberName& member,
                                                                             fs::FsOps& files);

// The SHA-256 digest text of the landed manifest's plaintext; nothing on any failure.
std::optional<std::string> landed_manifest_digest(companion::BundleRoots& roots, std::string_view token,
                                                  fs::FsOps& files);

// True when BundleInbox/<token> is a folder (a link is not).
bool bundle_is_landed(companion::BundleRoots& roots, std::string_view token, fs::FsOps& files);

// True when anything is at BundleInbox/<token>.
bool inbox_entry_exists(companion::BundleRoots& roots, std::string_view token, fs::FsOps& files);

// Removes the landed bundle (a missing one counts as removed), then clears its staging folder.
// A linked bundle folder removes nothing: "staging io: refusing symlinked directory {}"; nor does one
// holding anything a landing does not write ("{path} holds more than a landed bundle: it is left
// where it is", with a Warn line naming what); a removal failure answers the system's text and
// leaves the staging folder.
std::expected<void, std::string> remove_landed_bundle(companion::BundleRoots& roots, std::string_view token,
                                                      fs::FsOps& files);

}  // namespace palisor::bundle_transfer
