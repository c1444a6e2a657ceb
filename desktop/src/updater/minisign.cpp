/*
 * Reads minisign public keys and signature files and checks a message against them with OpenSSL.
 * Parsing turns Base64 lines into fixed-size arrays after checking their lengths, so the verifier
 * works only on complete fields. Verification then takes three steps in order: the key ids must
 * match, the signature must fit the message, and the global signature must fit the signature
 * joined with the trusted comment. Each failure is returned as readable text.
 */
#include "updater/minisign.hpp"

#include "core/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace palisor::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// what opens the error text, so a caller passing "the key line" gets "the key line is not Base64:
// " and the decoder's reason.
std::expected<std::vector<std::uint8_t>, std::string> decode_line(std::string_view line, std::string_view what) {
  auto bytes = base64::decode(line);
  if (!bytes) return std::unexpected(std::string(what) + " is not Base64: " + bytes.error().text());
  return std::move(*bytes);
}

// Splits at line feeds; a final line feed ends the last line rather than starting an empty one.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    // Only the line feed is cut off. "a\n\nb\n" gives a, an empty line and b; a carriage return
    // would stay in its line. The views point into text, which must outlive them.
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Lets unique_ptr release the OpenSSL key on every return path.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Whether the Ed25519 signature of `message` verifies under the key.
bool ed25519_verifies(const std::array<std::uint8_t, 32>& key, const std::array<std::uint8_t, 64>& signature,
                      const unsigned char* message, std::size_t length) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // Ed25519 takes no separate digest in OpenSSL, so the digest type must be null and the message
  // is passed whole in one call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a match. A mismatch gives 0 and other failures may be negative, so testing for
  // nonzero would accept errors.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message, length) == 1;
}

}  // namespace

std::expected<MinisignPublicKey, std::string> parse_public_key_line(std::string_view line) {
  auto bytes = decode_line(line, "the key line");
  if (!bytes) return std::unexpected(bytes.error());
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key. The exact size is
  // checked first because the copies below do no bounds checks.
  if (bytes->size() != 42) return std::unexpected("the key line holds " + std::to_string(bytes->size()) + " bytes, not 42");
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::unexpected(std::string("the key is not an Ed25519 key"));
  MinisignPublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

// Base64 is undone twice: the setting encodes the whole key file, and the second line of that file
// encodes the key.
std::expected<MinisignPublicKey, std::string> parse_public_key_setting(std::string_view setting) {
  auto file = decode_line(setting, "the setting");
  if (!file) return std::unexpected(file.error());
  const std::string text(file->begin(), file->end());
  const auto lines = lines_of(text);
  // An empty setting also ends here at the latest, since no text gives no lines.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return std::unexpected(std::string("the setting is not a public-key file of two lines"));
  return parse_public_key_line(lines[1]);
}

std::expected<MinisignSignature, std::string> parse_signature_file(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 4) return std::unexpected(std::string("a signature file has four lines"));
  if (!lines[0].starts_with(kUntrusted)) return std::unexpected(std::string("the first line is not an untrusted comment"));
  if (!lines[2].starts_with(kTrusted)) return std::unexpected(std::string("the third line is not a trusted comment"));
  auto signature = decode_line(lines[1], "the signature line");
  if (!signature) return std::unexpected(signature.error());
  // 2 algorithm bytes, 8 of key id and 64 of signature make 74.
  if (signature->size() != 74) return std::unexpected(std::string("the signature line does not hold 74 bytes"));
  MinisignSignature out;
  const std::uint8_t a = (*signature)[0];
  const std::uint8_t b = (*signature)[1];
  // The case of the second letter decides what was signed: ED the BLAKE2b-512 digest of the
  // message, Ed the message itself. The key line carries Ed for both.
  if (a == 'E' && b == 'D') {
    out.prehashed = true;
  } else if (a == 'E' && b == 'd') {
    out.prehashed = false;
  } else {
    return std::unexpected(std::string("unknown signature algorithm"));
  }
  std::copy_n(signature->begin() + 2, 8, out.key_id.begin());
  std::copy_n(signature->begin() + 10, 64, out.signature.begin());
  // The prefix is dropped because the global signature covers only the text after it. "trusted
  // comment: v1" leaves "v1".
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_line(lines[3], "the global signature");
  if (!global) return std::unexpected(global.error());
  if (global->size() != 64) return std::unexpected(std::string("the global signature does not hold 64 bytes"));
  std::copy_n(global->begin(), 64, out.global_signature.begin());
  return out;
}

std::expected<void, std::string> verify_signature(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                  std::string_view message) {
  // Compared first to give a clearer message; the id proves nothing by itself, and the signature
  // checks below still decide.
  if (signature.key_id != key.key_id) return std::unexpected(std::string("signed with another key"));
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  bool verified = false;
  if (signature.prehashed) {
    unsigned char digest[64];
    unsigned int length = 0;
    // BLAKE2b-512 yields 64 bytes, which fills digest exactly.
    if (EVP_Digest(bytes, message.size(), digest, &length, EVP_blake2b512(), nullptr) != 1 || length != 64)
      return std::unexpected(std::string("the digest could not be computed"));
    verified = ed25519_verifies(key.key, signature.signature, digest, length);
  } else {
    verified = ed25519_verifies(key.key, signature.signature, bytes, message.size());
  }
  if (!verified) return std::unexpected(std::string("the signature does not match the package"));
  // Built from iterators, so zero bytes within the signature are kept. The signed text is the 64
  // raw signature bytes and then the comment: a 20-byte comment makes 84 bytes. The algorithm
  // letters and key id are not part of it.
  std::string global_message(signature.signature.begin(), signature.signature.end());
  global_message += signature.trusted_comment;
  if (!ed25519_verifies(key.key, signature.global_signature,
                        reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size()))
    return std::unexpected(std::string("the trusted comment does not match its signature"));
  return {};
}

}  // namespace palisor::updater
