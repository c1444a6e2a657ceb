/*
 * Seals bundle members into inbox files, opens them again, and looks up or removes landed bundles.
 * Sealing puts out a header, ciphertext and a tag, as one string or piece by piece from one open
 * file into another; opening checks the header, decrypts in place and reports success only once
 * the tag matches. Token and member name go in as associated data, so sealing and opening must
 * build it alike. Reads by token walk from the inbox root through the bundle folder to the member,
 * then derive the key. No state is kept between calls.
 */
#include "bundle_transfer/sealed_inbox.hpp"

#include "bundle_transfer/no_follow.hpp"
#include "companion_crypto/aead.hpp"
#include "companion_crypto/digest_text.hpp"
#include "companion_crypto/primitives.hpp"
#include "core/owned_folder.hpp"
#include "core/uninitialized_resize.hpp"
#include "db/key_slot.hpp"

#include <openssl/rand.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace palisor::bundle_transfer {
namespace {

// A view of the text's own bytes, not a copy: the text must outlive the span.
std::span<const std::uint8_t> inbox_bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// "PLBX", the version and a fresh random nonce.
std::string sealed_header() {
  // The inbox key stays the same as long as the database key does, so each sealed file needs its
  // own nonce: ChaCha20-Poly1305 under a repeated key and nonce reuses its keystream. A failing
  // generator throws, so nothing is sealed under the zeroed array.
  std::array<std::uint8_t, kSealedNonceBytes> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    throw std::runtime_error("the random generator failed");  // a fault of the machine
  }
  // The header is 4 + 1 + 12 = 17 bytes, which must stay equal to kSealedHeaderBytes.
  std::string header(kSealedMagic);
  header.push_back(static_cast<char>(kSealedVersion));
  header.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  return header;
}

// The nonce sits at bytes 5 to 16. The fixed-size span requires exactly 12 bytes, so a caller must
// have checked the length or built the header itself. The result points into the sealed text and
// must not outlive it.
std::span<const std::uint8_t, kSealedNonceBytes> nonce_of(std::string_view sealed) {
  const std::string_view nonce = sealed.substr(kSealedMagic.size() + 1, kSealedNonceBytes);
  return std::span<const std::uint8_t, kSealedNonceBytes>(inbox_bytes_of(nonce));
}

}  // namespace

companion_crypto::Key32 inbox_key_of(std::span<const std::uint8_t, 32> database_key) {
  companion_crypto::Key32 prk;
  // Extract first condenses the database key into a pseudorandom key, then expand ties the result
  // to the label. A change to the salt, the label or the output length gives another key, and
  // files sealed before would no longer authenticate.
  companion_crypto::hkdf_sha256_extract({}, database_key, prk.writable());
  companion_crypto::Key32 key;
  companion_crypto::hkdf_sha256_expand(prk.view(), inbox_bytes_of(kInboxKeyLabel), {}, key.writable());
  return key;
}

std::expected<companion_crypto::Key32, std::string> derive_inbox_key() {
  std::optional<db::DatabaseKey> installed = db::installed_database_key();  // wiped by its destructor
  if (!installed) return std::unexpected(std::string("no database key installed"));
  // The key is computed before the local copy is destroyed, so the span into it is still valid
  // here.
  return inbox_key_of(installed->bytes());
}

// The zero bytes mark where the token ends and the name begins: without them, token "ab" with name
// "c" would give the same bytes as token "a" with name "bc". Sealed files depend on this exact
// layout.
std::string inbox_associated_data(std::string_view token, const MemberName& member) {
  const std::string name = member_file_name(member);
  std::string data;
  data.reserve(kInboxDataLabel.size() + token.size() + name.size() + 2);
  data.append(kInboxDataLabel);
  data.push_back('\0');
  data.append(token);
  data.push_back('\0');
  data.append(name);
  return data;
}

std::string seal_inbox_member(std::span<const std::uint8_t, 32> key, std::string_view token, const MemberName& member,
                              std::string_view plaintext) {
  // The whole file is laid out first, as header, plaintext and 16 zero bytes for the tag, so that
  // encryption can run in place without a second buffer.
  std::string file = sealed_header();
  file.append(plaintext);
  file.append(kSealedTagBytes, '\0');
  // Taken after the last append, since an append may move the string's storage. The string must
  // not grow while this pointer or the nonce's span is in use.
  auto* bytes = reinterpret_cast<std::uint8_t*>(file.data());
  companion_crypto::AeadSealer sealer(key, nonce_of(file), inbox_bytes_of(inbox_associated_data(token, member)));
  sealer.update(std::span(bytes + kSealedHeaderBytes, plaintext.size()), bytes + kSealedHeaderBytes);
  // The tag fills the last 16 bytes. For a plaintext of 100 bytes the file has 17 + 100 + 16 =
  // 133, and the tag begins at 117.
  sealer.finish(std::span<std::uint8_t, kSealedTagBytes>(bytes + file.size() - kSealedTagBytes, kSealedTagBytes));
  return file;
}

fs::FsResult<void> seal_inbox_file(std::span<const std::uint8_t, 32> key, std::string_view token,
                                   const MemberName& member, fs::File& source, fs::File& target, fs::FsOps& files) {
  // One buffer for the header, a piece and the tag; each filled part is written when it is full.
  // Not cleared first: every byte written was put there just before.
  const auto storage = std::make_unique_for_overwrite<char[]>(kSealPieceBytes + kSealedOverhead);
  // The buffer holds 1048576 + 33 = 1048609 bytes. The filled part never exceeds 1048576 + 17 =
  // 1048593, which leaves exactly the 16 bytes of the tag.
  const std::span<char> buffer(storage.get(), kSealPieceBytes + kSealedOverhead);
  const std::string header = sealed_header();
  std::memcpy(buffer.data(), header.data(), header.size());
  std::size_t filled = header.size();
  // The nonce is taken from the header string, not from the buffer, whose start later pieces
  // overwrite.
  companion_crypto::AeadSealer sealer(key, nonce_of(header), inbox_bytes_of(inbox_associated_data(token, member)));
  std::uint64_t offset = 0;
  for (;;) {
    // Room is left for the tag after what is read.
    const std::size_t room = kSealPieceBytes + kSealedHeaderBytes - filled;
    // The room is never zero, because the buffer is emptied once it holds kSealPieceBytes; the
    // least is 18 bytes, at 1048575 filled. A read of zero bytes therefore means the end of the
    // source and not a full buffer.
    auto got = files.read_at(source, offset, std::span(buffer.data() + filled, room));
    if (!got) return std::unexpected(std::move(got.error()));
    auto* piece = reinterpret_cast<std::uint8_t*>(buffer.data() + filled);
    if (*got == 0) {
      // The end of the source: the tag goes right behind what is still unwritten, which may be
      // nothing if the buffer was just emptied. An empty source gives 17 + 16 = 33 bytes.
      sealer.finish(std::span<std::uint8_t, kSealedTagBytes>(piece, kSealedTagBytes));
      return files.write_all(target, std::string_view(buffer.data(), filled + kSealedTagBytes));
    }
    // Encrypted where it was read, so the buffer holds only header and ciphertext when it is
    // written out.
    sealer.update(std::span(piece, *got), piece);
    offset += *got;
    filled += *got;
    // Short reads are gathered until a piece is full. A write that fails here leaves the earlier
    // pieces in the target; this function does not remove them.
    if (filled >= kSealPieceBytes) {
      if (auto written = files.write_all(target, std::string_view(buffer.data(), filled)); !written) return written;
      filled = 0;
    }
  }
}

std::expected<std::string, std::string> open_inbox_member(std::span<const std::uint8_t, 32> key, std::string_view token,
                                                          const MemberName& member, std::string_view sealed) {
  // The copy picks the overload that decrypts in place, so the caller's sealed bytes stay as they
  // are.
  return open_inbox_member(key, token, member, std::string(sealed));
}

std::expected<std::string, std::string> open_inbox_member(std::span<const std::uint8_t, 32> key, std::string_view token,
                                                          const MemberName& member, std::string&& sealed) {
  // This must come first: it keeps the version byte, the nonce and the body below within the
  // string.
  if (sealed.size() < kSealedOverhead) return std::unexpected(std::string("sealed file is too short"));
  if (!sealed.starts_with(kSealedMagic) || static_cast<std::uint8_t>(sealed[4]) != kSealedVersion) {
    return std::unexpected(std::string("not a sealed inbox file"));
  }
  const std::string data = inbox_associated_data(token, member);
  // Ciphertext and tag together, without the header, so decrypting in place leaves the nonce
  // untouched. Of 133 sealed bytes the body is 116.
  const std::span<std::uint8_t> body(reinterpret_cast<std::uint8_t*>(sealed.data()) + kSealedHeaderBytes,
                                     sealed.size() - kSealedHeaderBytes);
  auto opened = companion_crypto::aead_open_in_place(key, nonce_of(sealed), inbox_bytes_of(data), body);
  if (!opened) return std::unexpected(std::string("authentication failed"));
  sealed.erase(0, kSealedHeaderBytes);  // the plaintext moves to the front of the same buffer
  // Cuts off the tag, which still follows the plaintext: 116 bytes become 100.
  sealed.resize(*opened);
  return std::move(sealed);
}

std::expected<std::optional<fs::File>, std::string> open_sealed_inbox_member_file(companion::BundleRoots& roots,
                                                                                 std::string_view token,
                                                                                 const MemberName& member,
                                                                                 fs::FsOps& files) {
  using Result = std::expected<std::optional<fs::File>, std::string>;
  // The token becomes a folder name below the inbox root, so it is judged before any look at the
  // disk.
  if (!companion::validate_safe_token(token)) return std::unexpected(fmt::format("unsafe token {}", token));
  auto bundle = companion::open_subfolder(roots.inbox, token, files);
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  if (!*bundle) return Result(std::nullopt);
  // Declared out here because the folder pointer may refer to it: it has to stay open until the
  // member itself is opened.
  fs::File clips;
  auto folder = member_folder(**bundle, member, clips, files);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (*folder == nullptr) return Result(std::nullopt);
  auto file = open_file_no_follow(**folder, member_leaf_name(member), OpenMode::Read, files);
  if (!file) {
    // Only absence is answered as nothing. Every other failure keeps its text, so that callers can
    // tell a member that is not there from one that cannot be read.
    if (file.error().error_number() == ENOENT) return Result(std::nullopt);
    return std::unexpected(std::move(file.error().message));
  }
  return Result(std::move(*file));
}

namespace {

// Fills `into` from `offset` on, reading again after short reads; answers how much the file held.
fs::FsResult<std::size_t> read_up_to(fs::File& file, std::uint64_t offset, std::span<char> into, fs::FsOps& files) {
  std::size_t have = 0;
  while (have < into.size()) {
    auto got = files.read_at(file, offset + have, into.subspan(have));
    if (!got) return std::unexpected(std::move(got.error()));
    // The end of the file. The count is then smaller than the span, which is how callers notice a
    // missing part.
    if (*got == 0) break;
    have += *got;
  }
  return have;
}

}  // namespace

std::expected<void, std::string> read_inbox_member_in_pieces(std::span<const std::uint8_t, 32> key,
                                                             std::string_view token, const MemberName& member,
                                                             fs::File& file, fs::FsOps& files, std::string& plain,
                                                             const std::function<void(std::size_t)>& sized,
                                                             const std::function<void(std::size_t)>& decrypted) {
  // The size is taken once, and all positions below follow from it; the reads themselves find out
  // if the file has become shorter since.
  auto meta = files.file_metadata(file);
  if (!meta) return std::unexpected(std::move(meta.error().message));
  std::array<char, kSealedHeaderBytes> header{};
  auto got = read_up_to(file, 0, header, files);
  if (!got) return std::unexpected(std::move(got.error().message));
  // Both checks are needed: the size check keeps the subtraction below from wrapping around, and
  // the count shows whether the header was really read in full.
  if (meta->size < kSealedOverhead || *got < header.size()) {
    return std::unexpected(std::string("sealed file is too short"));
  }
  const std::string_view header_text(header.data(), header.size());
  if (!header_text.starts_with(kSealedMagic) || static_cast<std::uint8_t>(header[4]) != kSealedVersion) {
    return std::unexpected(std::string("not a sealed inbox file"));
  }
  const std::size_t length = static_cast<std::size_t>(meta->size) - kSealedOverhead;
  // Not cleared first: every byte is read into before it is used.
  resize_uninitialized(plain, length);
  // Told before the first piece, while the string already has its final length, so a caller may
  // keep a pointer into it through the calls that follow.
  sized(length);
  std::size_t opened = 0;  // how much of `plain` holds decrypted bytes
  companion_crypto::AeadOpener opener(key, nonce_of(header_text), inbox_bytes_of(inbox_associated_data(token, member)));
  // With a length of 1000000 the pieces are 786432 and 213568 bytes, and the callback is told
  // 786432 and then 1000000. With a length of 0 the loop and the callback are skipped, but the tag
  // is still checked.
  for (; opened < length;) {
    const std::span<char> piece(plain.data() + opened, std::min(kOpenPieceBytes, length - opened));
    auto read = read_up_to(file, kSealedHeaderBytes + opened, piece, files);
    if (!read) return std::unexpected(std::move(read.error().message));
    // A short piece: the file shrank while it was read.
    if (*read != piece.size()) return std::unexpected(std::string("authentication failed"));
    auto* bytes = reinterpret_cast<std::uint8_t*>(piece.data());
    opener.update(std::span<const std::uint8_t>(bytes, piece.size()), bytes);
    opened += piece.size();
    decrypted(opened);
  }
  std::array<char, kSealedTagBytes> tag{};
  // The tag lies behind the ciphertext: for a length of 1000000, at 17 + 1000000 = 1000017.
  auto tail = read_up_to(file, kSealedHeaderBytes + length, tag, files);
  if (!tail) return std::unexpected(std::move(tail.error().message));
  if (*tail != kSealedTagBytes) return std::unexpected(std::string("authentication failed"));
  const std::span<const std::uint8_t, kSealedTagBytes> tag_bytes(reinterpret_cast<const std::uint8_t*>(tag.data()),
                                                                 kSealedTagBytes);
  // The tag covers all pieces and the associated data, so a changed byte, or a file placed under
  // another token or member name, shows up only here.
  if (!opener.finish(tag_bytes)) return std::unexpected(std::string("authentication failed"));
  return {};
}

std::expected<std::optional<std::string>, std::string> open_sealed_inbox_file(companion::BundleRoots& roots,
                                                                             std::string_view token,
                                                                             const MemberName& member,
                                                                             fs::FsOps& files) {
  using Result = std::expected<std::optional<std::string>, std::string>;
  auto file = open_sealed_inbox_member_file(roots, token, member, files);
  if (!file) return std::unexpected(std::move(file.error()));
  // Returned before the key is derived, so a missing file is answered as nothing even when no
  // database key is installed.
  if (!*file) return Result(std::nullopt);
  auto sealed = read_open_file(**file, files);
  if (!sealed) return std::unexpected(std::move(sealed.error().message));
  auto key = derive_inbox_key();
  if (!key) return std::unexpected(std::move(key.error()));
  // The sealed bytes are moved in, so the plaintext takes over their buffer and a large member is
  // not held twice.
  auto plain = open_inbox_member(key->view(), token, member, std::move(*sealed));
  if (!plain) return std::unexpected(std::move(plain.error()));
  return Result(std::move(*plain));
}

std::optional<std::string> landed_manifest_digest(companion::BundleRoots& roots, std::string_view token,
                                                  fs::FsOps& files) {
  auto manifest = open_sealed_inbox_file(roots, token, MemberName::manifest(), files);
  if (!manifest || !*manifest) return std::nullopt;
  // Taken over the plaintext, because the sealed bytes differ with each sealing by their random
  // nonce.
  return companion_crypto::sha256_digest_text(**manifest);
}

bool bundle_is_landed(companion::BundleRoots& roots, std::string_view token, fs::FsOps& files) {
  if (!companion::validate_safe_token(token)) return false;
  auto meta = files.metadata_at(roots.inbox, token);
  // Looks at the folder only: whether its members are complete or can be opened is not checked.
  return meta && meta->type == fs::FileType::Folder;
}

bool inbox_entry_exists(companion::BundleRoots& roots, std::string_view token, fs::FsOps& files) {
  if (!companion::validate_safe_token(token)) return false;
  // Unlike bundle_is_landed, this also counts a file or a link of that name.
  return files.metadata_at(roots.inbox, token).has_value();
}

std::expected<void, std::string> remove_landed_bundle(companion::BundleRoots& roots, std::string_view token,
                                                      fs::FsOps& files) {
  if (!companion::validate_safe_token(token)) return std::unexpected(fmt::format("unsafe token {}", token));
  auto meta = files.metadata_at(roots.inbox, token);
  // A link is refused before anything is removed, and the staging folder is kept too.
  if (meta && meta->type == fs::FileType::Symlink) {
    return std::unexpected(StagingError::io(fmt::format("refusing symlinked directory {}",
                                                        (roots.inbox.path() / std::string(token)).string()))
                               .display());
  }
  if (meta) {
    const std::filesystem::path path = roots.inbox.path() / std::string(token);
    auto gone = owned_folder::remove_own_tree_at(files, roots.inbox, token, companion::bundle_folder_shape(), path,
                                                 "palisor_lib::bundle_transfer");
    // An entry that vanished between the look and the removal counts as removed.
    if (!gone && gone.error().error_number() != ENOENT) return std::unexpected(std::move(gone.error().message));
    if (gone && !*gone) {
      return std::unexpected(fmt::format("{} holds more than a landed bundle: it is left where it is", path.string()));
    }
    // The removal is flushed to the inbox folder before the staging folder is cleared. If the
    // flush fails, the staging folder stays and the call can be repeated.
    if (auto synced = files.sync_file(roots.inbox); !synced) return std::unexpected(std::move(synced.error().message));
  }
  // Reached also when there was no landed bundle, so leftover staging is cleared in that case as
  // well.
  companion::clear_bundle_staging(roots, token, files);
  return {};
}

}  // namespace palisor::bundle_transfer
