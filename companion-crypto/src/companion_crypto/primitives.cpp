/*
 * Provides HMAC-SHA-256 and the two HKDF steps on OpenSSL's provider interface. Extraction goes
 * through OpenSSL's own HKDF in extract-only mode, while expansion is a loop over the HMAC helper
 * that also serves hmac_sha256. The fetched algorithms are shared by all calls, but each call
 * makes its own context, so calls share no changing state. Outputs go into spans the caller owns,
 * and OpenSSL failures are thrown.
 */
#include "companion_crypto/primitives.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <memory>
#include <stdexcept>

namespace palisor::companion_crypto {
namespace {

struct MacDeleter {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacContextDeleter {
  void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};
struct KdfDeleter {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfContextDeleter {
  void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};

// Fetched once: the provider's implementations are immutable and shared between threads.
EVP_MAC* hmac_algorithm() {
  // Initialisation of a local static is thread-safe in C++. A failed fetch stores null and is not
  // tried again, so the users test the pointer before making a context.
  static const std::unique_ptr<EVP_MAC, MacDeleter> algorithm(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  return algorithm.get();
}
EVP_KDF* hkdf_algorithm() {
  static const std::unique_ptr<EVP_KDF, KdfDeleter> algorithm(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  return algorithm.get();
}

// HMAC-SHA-256 keyed with `key` over the pieces in order.
void hmac_sha256_pieces(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> pieces,
                        std::span<std::uint8_t, 32> out) {
  std::unique_ptr<EVP_MAC_CTX, MacContextDeleter> context(hmac_algorithm() ? EVP_MAC_CTX_new(hmac_algorithm())
                                                                          : nullptr);
  char digest_name[] = "SHA256";
  // Length 0 makes OpenSSL measure the name with strlen. The parameter holds a pointer to
  // `digest_name`, which therefore has to stay alive through EVP_MAC_init.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                               OSSL_PARAM_construct_end()};
  // An allocation failure inside OpenSSL is the only way these fail.
  bool fed = context && EVP_MAC_init(context.get(), key.data(), key.size(), params) == 1;
  // After a failed step `fed` stays false and the later updates are skipped, leaving one check at
  // the end for the whole chain.
  for (const auto piece : pieces) fed = fed && EVP_MAC_update(context.get(), piece.data(), piece.size()) == 1;
  std::size_t written = 0;
  if (!fed || EVP_MAC_final(context.get(), out.data(), &written, out.size()) != 1 || written != out.size()) {
    throw std::runtime_error("HMAC-SHA-256 failed");
  }
}

void run_hkdf_extract(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
                      std::span<std::uint8_t> out) {
  int mode = EVP_KDF_HKDF_MODE_EXTRACT_ONLY;
  // OpenSSL refuses a null salt; an empty one is the RFC's "not provided" (HMAC pads keys with zeros).
  static constexpr std::uint8_t kNoSalt = 0;
  // The placeholder supplies an address only; the length passed below is still 0, so its byte is
  // not read as salt.
  const std::uint8_t* salt_bytes = salt.empty() ? &kNoSalt : salt.data();
  std::unique_ptr<EVP_KDF_CTX, KdfContextDeleter> context(hkdf_algorithm() ? EVP_KDF_CTX_new(hkdf_algorithm())
                                                                          : nullptr);
  char digest_name[] = "SHA256";
  // Four parameters and the end marker fill the five places. They refer to `mode`, the name, the
  // key and the salt by address, so all of these must live until the derive call.
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size());
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt_bytes),
                                                  salt.size());
  params[n] = OSSL_PARAM_construct_end();
  // Only an allocation failure inside OpenSSL makes this fail.
  if (!context || EVP_KDF_derive(context.get(), out.data(), out.size(), params) != 1) {
    throw std::runtime_error("HKDF-SHA-256 failed");
  }
}

}  // namespace

void hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> first,
                 std::span<const std::uint8_t> second, std::span<std::uint8_t, 32> out) {
  // The two pieces are hashed as one run of bytes with no separator: "ab" with "c" gives the same
  // MAC as "a" with "bc".
  hmac_sha256_pieces(key, {first, second}, out);
}

void hkdf_sha256_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> input_key_material,
                         std::span<std::uint8_t, 32> prk) {
  // The argument order changes here: this function takes the salt first, the helper takes the key
  // material first.
  run_hkdf_extract(input_key_material, salt, prk);
}

// RFC 5869 section 2.3 over HMAC: OpenSSL 3.0's HKDF refuses an info longer than 32 KiB, and a
// labelled part alone may be 64 KiB.
void hkdf_sha256_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info_label,
                        std::span<const std::uint8_t> info_data, std::span<std::uint8_t> out) {
  // The block counter is a single byte starting at 1, so 255 blocks of 32, or 8,160 bytes, are the
  // most that can be made.
  if (out.size() > 255 * 32) throw std::invalid_argument("HKDF-SHA-256 output beyond 255 blocks");
  std::array<std::uint8_t, 32> block{};
  std::span<const std::uint8_t> previous;  // T(0) is empty
  // For 40 bytes the loop runs twice, with counters 1 and 2, and the second pass copies just 8
  // bytes. An empty output runs no pass.
  for (std::size_t at = 0, counter = 1; at < out.size(); at += block.size(), ++counter) {
    const std::uint8_t counter_byte = static_cast<std::uint8_t>(counter);
    // From the second pass on, `previous` views the same array that receives the result. This
    // works because the HMAC has taken in all its pieces before the final call writes.
    hmac_sha256_pieces(prk, {previous, info_label, info_data, std::span(&counter_byte, 1)}, block);
    std::copy_n(block.begin(), std::min(block.size(), out.size() - at), out.begin() + static_cast<std::ptrdiff_t>(at));
    previous = block;
  }
  // The last block is output key material, and may hold bytes beyond those the caller asked for.
  OPENSSL_cleanse(block.data(), block.size());
}

}  // namespace palisor::companion_crypto
